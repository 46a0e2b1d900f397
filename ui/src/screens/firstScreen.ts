/** Resolves once the faces the page uses and its pictures are in; a picture that fails counts as in. */
export function firstScreenReady(doc: Document): Promise<void> {
  const pictures = [...doc.images].map((image) => image.decode().catch(() => undefined));
  return Promise.all([doc.fonts.ready, ...pictures]).then(() => undefined);
}

/**
 * Ends every entrance animation running now. The first screen is drawn while its window waits out of
 * the player's sight and without the focus, so its slide-ins would stand at their first, transparent
 * frame: the window would show a page without its card. Endless animations (the progress sweep) run on.
 */
export function settleEntrances(doc: Document): void {
  for (const animation of doc.getAnimations()) {
    if (animation.effect?.getTiming().iterations === Infinity) continue;
    try {
      animation.finish();
    } catch {
      // An animation that cannot end (no effect, a zero playback rate) is left as it stands.
    }
  }
}
