// How long a test waits for what it expects before it calls it a hang, as for the native tests: the
// limits hold on a quiet machine with room to spare, and KAVESK_TEST_PATIENCE (a factor of at least 1)
// stretches every one of them on a machine busy with other work. A wait during which something must
// NOT happen is part of what its test asserts, and is not stretched.
const asked = Number(process.env.KAVESK_TEST_PATIENCE);
const factor = Number.isFinite(asked) && asked >= 1 ? asked : 1;

export function patience(quietMs: number): number {
  return Math.ceil(quietMs * factor);
}
