// Stand-in page used until the real one is built: shows the version and the events it hears.
(function () {
  const b = window.backend;
  const events = ['update_progress', 'install_error', 'awg_config_refreshed', 'awg_request_deleted', 'awg_blocked'];
  for (const name of events) {
    b.EventsOn(name, (...args) => {
      const li = document.createElement('li');
      li.textContent = `${name} ${JSON.stringify(args)}`;
      document.getElementById('events').appendChild(li);
    });
  }
  document.getElementById('minimise').onclick = () => b.WindowMinimise();
  document.getElementById('hide').onclick = () => b.WindowHide();
  document.querySelector('header').addEventListener('mousedown', (e) => {
    if (e.target.closest('button')) return;
    b.call('shell.WindowStartDrag');
  });
  b.call('GetAppVersion').then((v) => {
    document.getElementById('version').textContent = v;
    document.getElementById('status').textContent = 'Готово';
    document.body.dataset.ready = 'true';
  }).catch((e) => {
    document.getElementById('status').textContent = `Ошибка: ${e.message}`;
  });
})();
