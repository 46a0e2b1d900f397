// Stand-in for the launcher's page until the page is built: asks the native side for its state
// through the bridge and shows the answer, so a build without the page still proves the window.
(() => {
  const bridge = window.__KAVESK__;
  const show = (status, detail) => {
    document.title = 'KAVESK ' + status;
    document.getElementById('status').textContent = status;
    document.getElementById('state').textContent = detail;
  };
  document.addEventListener('DOMContentLoaded', () => {
    document.getElementById('minimize').addEventListener('click', () => bridge.invoke('window_minimize', {}));
    document.getElementById('close').addEventListener('click', () => bridge.invoke('window_close', {}));
    if (!bridge) {
      show('bridge: missing', '');
      return;
    }
    bridge
      .invoke('app_get_state', {})
      .then((state) => show('app_get_state: ok', JSON.stringify(state, null, 2)))
      .catch((error) => show('app_get_state: failed', error.message));
  });
})();
