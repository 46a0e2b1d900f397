// The test build's page: reports what the content policy let through and what the bridge answered.
// The test build prints each finding as a line "csp-probe: NAME VALUE"; "csp-probe: done" ends them.
(() => {
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.blockedURI || 'unknown');
  });
  const report = (name, value) => window.__KAVESK__.invoke('probe_report', { line: name + ' ' + value });

  // The test sends this event before the page exists; it must arrive once the page listens.
  const early = [];
  window.__KAVESK__.listen('probe:early', (payload) => early.push(payload.n));
  // Work the test build plays sends its progress; each page says where it first found it.
  let progressSeen = false;
  window.__KAVESK__.listen('probe:progress', (payload) => {
    if (progressSeen) return;
    progressSeen = true;
    report('progress', payload.n);
  });
  window.__KAVESK__.listening();

  window.addEventListener('load', async () => {
    // Drawn: the window may come into its place.
    requestAnimationFrame(() => requestAnimationFrame(() => window.__KAVESK__.painted()));
    // Violation events are queued as tasks; let them arrive.
    await new Promise((resolve) => setTimeout(resolve, 500));
    report('inline-script', window.inlineRan ? 'ran' : 'blocked');
    report('foreign-script', window.foreignRan ? 'ran' : 'blocked');
    report('inline-violation', violations.includes('inline') ? 'reported' : 'missing');
    report('foreign-violation', violations.some((v) => v.includes('scripts.example.invalid')) ? 'reported' : 'missing');
    report('nonce-style', getComputedStyle(document.body).color === 'rgb(200, 16, 46)' ? 'applied' : 'refused');

    const bridge = window.__KAVESK__;
    try {
      await bridge.invoke('no_such_command', {});
      report('unknown-command', 'resolved');
    } catch (e) {
      report('unknown-command', e instanceof Error ? 'rejected: ' + e.message : 'rejected without Error');
    }

    const seen = [];
    const unlisten = await bridge.listen('probe:event', (payload) => seen.push(payload.n));
    await bridge.invoke('probe_emit', { event: 'probe:event', payload: { n: 1 } });
    await new Promise((resolve) => setTimeout(resolve, 300));
    unlisten();
    await bridge.invoke('probe_emit', { event: 'probe:event', payload: { n: 2 } });
    await new Promise((resolve) => setTimeout(resolve, 300));
    report('events', JSON.stringify(seen));
    report('early-events', JSON.stringify(early));
    // The web view's own texts (form hints, its dialogs) follow this.
    report('language', navigator.language);
    // The page's storage outlives the process: the second run finds what the first one left.
    report('storage', localStorage.getItem('probe-run') ?? 'empty');
    localStorage.setItem('probe-run', 'kept');
    await report('done', '');
  });
})();
