// The page's side of the bridge: one call shape for both shells (a WebKit message handler in
// the window, a WebSocket in the browser). Answers settle the call's promise; events go to the
// handlers registered with EventsOn.
(function () {
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  let send;
  let ready;

  function receive(msg) {
    if (typeof msg === 'string') msg = JSON.parse(msg);
    if (msg && typeof msg.event === 'string') {
      for (const h of listeners.get(msg.event) || []) h(...(msg.args || []));
      return;
    }
    const p = msg && pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if ('error' in msg) p.reject(new Error(msg.error));
    else p.resolve(msg.result);
  }
  window.__ostrelBridgeReceive = receive;

  const native = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ostrel;
  if (native) {
    send = (text) => native.postMessage(text);
    ready = Promise.resolve();
  } else {
    // The secret comes once in the start address; it is kept for this tab only and taken out
    // of the address, so no link or other local server sees it.
    const params = new URLSearchParams(location.search);
    let secret = params.get('secret');
    if (secret !== null) {
      try { sessionStorage.setItem('ostrel:bridgeSecret', secret); } catch (e) { /* reload needs the address again */ }
      params.delete('secret');
      const rest = params.toString();
      history.replaceState(history.state, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
    } else {
      try { secret = sessionStorage.getItem('ostrel:bridgeSecret'); } catch (e) { secret = null; }
    }
    secret = secret || '';
    const ws = new WebSocket(`ws://${location.host}/bridge?secret=${encodeURIComponent(secret)}`);
    ws.onmessage = (e) => receive(e.data);
    ready = new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = () => reject(new Error('bridge connection failed'));
    });
    send = (text) => ws.send(text);
  }

  function call(method, ...args) {
    return ready.then(() => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      send(JSON.stringify({ id, method, args }));
    }));
  }

  window.backend = {
    call,
    EventsOn(name, handler) {
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
    },
    EventsOff(name) { listeners.delete(name); },
    WindowMinimise: () => call('shell.WindowMinimise'),
    WindowHide: () => call('shell.WindowHide'),
    BrowserOpenURL: (url) => call('shell.BrowserOpenURL', url),
  };
})();
