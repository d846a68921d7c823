// The page's one way into the program: invoke(cmd, args, options) -> Promise.
// Injected at document start into the top frame of bundle pages only. The transport is
// replaceable (a test host serving the UI elsewhere swaps in a fetch); it takes the message and
// answers the reply's JSON text or object: {"ok":true,"value":...} or {"ok":false,"error":...}.
(() => {
  'use strict';
  if (window.location.protocol !== 'quillborn-ui:' || window.__QUILLBORN__) return;
  const api = {
    transport: (message) => window.webkit.messageHandlers.quillborn.postMessage(message),
    async invoke(cmd, args, options) {
      const message = { cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) };
      if (options && options.background === true) message.background = true;
      const raw = await api.transport(message);
      const reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
      if (reply && reply.ok === true) return reply.value;
      throw reply ? reply.error : 'no reply';
    },
  };
  Object.defineProperty(window, '__QUILLBORN__', { value: api });
  Object.defineProperty(window, 'invoke', { value: api.invoke });
})();
