// Gives a page of the shell's own origin its bridge object; any other page
// (and any frame but the top one) gets nothing.
(function () {
  'use strict';
  if (location.protocol !== 'app:' || location.host !== 'velanto' || window.top !== window) return;
  if (Object.prototype.hasOwnProperty.call(window, '__VELANTO_SHELL__')) return;

  // The web channel client lives in this closure only.
  /*QWEBCHANNEL*/

  var channelObject = null;
  var waiting = [];
  var listeners = new Map();
  var nextListenerId = 1;

  function whenReady(fn) {
    if (channelObject) fn(channelObject);
    else waiting.push(fn);
  }

  function deliver(name, payloadJson) {
    var payload = null;
    try { payload = JSON.parse(payloadJson); } catch (e) { payload = null; }
    listeners.forEach(function (entry, id) {
      if (entry.event !== name) return;
      try { entry.handler({ event: name, id: id, payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  function connect() {
    if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel === 'undefined') {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, function (channel) {
      channelObject = channel.objects.velantoShell;
      channelObject.shellEvent.connect(deliver);
      var queued = waiting;
      waiting = [];
      queued.forEach(function (fn) { fn(channelObject); });
    });
  }

  var bridge = {
    invoke: function (name, args, options) {
      var text;
      try { text = JSON.stringify(args === undefined || args === null ? {} : args); }
      catch (e) { return Promise.reject(String(e && e.message ? e.message : e)); }
      return new Promise(function (resolve, reject) {
        whenReady(function (shell) {
          shell.invoke(String(name), text, function (reply) {
            if (reply && reply[0] === true) resolve(JSON.parse(reply[1]));
            else reject(reply ? String(reply[1]) : 'sin respuesta');
          });
        });
      });
    },
    listen: function (event, handler) {
      var id = nextListenerId++;
      listeners.set(id, { event: String(event), handler: handler });
      return Promise.resolve(id);
    },
    unlisten: function (event, id) {
      listeners.delete(id);
      return Promise.resolve();
    },
    emit: function (event, payload) {
      var text = JSON.stringify(payload === undefined ? null : payload);
      return new Promise(function (resolve) {
        whenReady(function (shell) { shell.emitEvent(String(event), text, function () { resolve(); }); });
      });
    },
    openUrl: function (url) {
      return new Promise(function (resolve) {
        whenReady(function (shell) { shell.openUrl(String(url), function () { resolve(); }); });
      });
    },
  };

  Object.defineProperty(window, '__VELANTO_SHELL__', {
    value: Object.freeze(bridge), enumerable: false, configurable: false, writable: false,
  });
  connect();
})();
