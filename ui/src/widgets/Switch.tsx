/** Drawn only: the row around it takes the click. */
export function Switch({ on, busy = false }: { on: boolean; busy?: boolean }) {
  return (
    <span class={`switch${on ? " on" : ""}${busy ? " busy" : ""}`} aria-hidden="true">
      <span class="switch-knob" />
    </span>
  );
}
