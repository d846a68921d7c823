// Reads the two values the placeholder shows through the program's own commands.
const show = (id, text) => { document.getElementById(id).textContent = text; };
window.invoke('plugin:app|version').then((v) => show('version', v), () => show('version', '-'));
window.invoke('get_settings').then(
  (s) => show('lock-timeout', `${s.lock_timeout_secs} s`),
  () => show('lock-timeout', '-'),
);
