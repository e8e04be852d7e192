// Init script standing in for the desktop shell: it installs the WebKit message handler the
// page posts to, answers commands from a script the test sets, records every call, and lets
// the test push shell events. Runs in the page before any of its own scripts.
(() => {
  const calls = [];
  const handlers = {};
  const deliver = (id, ok, value) => window.__sorvantaShell.reply(id, ok, value);
  window.__fake = {
    calls,
    // handler(args, call) returns a value, throws {code, message} to reject, or returns a
    // promise; {delay: ms, value} delays the answer (works with Playwright's clock).
    on(cmd, handler) { handlers[cmd] = handler; },
    emit(name, payload) { window.__sorvantaShell.emit(name, payload); },
    rpcTypes() { return calls.filter((c) => c.cmd === 'rpc').map((c) => c.args.body.type); },
  };
  window.webkit = {
    messageHandlers: {
      sorvanta: {
        postMessage(text) {
          const msg = JSON.parse(text);
          if (msg.kind !== 'invoke') { calls.push({ cmd: '__' + msg.kind }); return; }
          calls.push({ cmd: msg.cmd, args: msg.args, at: Date.now() });
          const key = msg.cmd === 'rpc' ? 'rpc:' + msg.args.body.type : msg.cmd;
          const handler = handlers[key] ?? handlers[msg.cmd];
          Promise.resolve()
            .then(() => (handler ? handler(msg.args) : null))
            .then((v) => {
              if (v && typeof v === 'object' && 'delay' in v) {
                setTimeout(() => deliver(msg.id, true, v.value), v.delay);
              } else deliver(msg.id, true, v);
            }, (e) => deliver(msg.id, false, e));
        },
      },
    },
  };
})();
