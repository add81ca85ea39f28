// The core page API script: defines window.__DESKTOP__ (invoke, event.listen).
// It runs in the top-level frame of the documents that may call the program, before the
// page's own scripts, so the built-ins it keeps below are the original ones. It holds no
// secret: the shell's bridge script, in a script world of its own, alone reaches the
// program. The two share only the document: each call goes there as a "trovik-ipc:call"
// DOM event with JSON text, and its answer and the program's events come back as
// "trovik-ipc:reply" and "trovik-ipc:event" events.
(function () {
  'use strict';
  if (window.__DESKTOP__) {
    return;
  }
  var doc = document;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var addListener = EventTarget.prototype.addEventListener;
  var Custom = CustomEvent;
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;

  var nextCallId = 1;
  var pending = new Map();

  function invoke(command, args) {
    var id = nextCallId++;
    var text;
    try {
      text = stringify({ id: id, command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      // The bridge cancels the event when it takes the call.
      if (dispatch.call(doc, new Custom('trovik-ipc:call', { detail: text, cancelable: true }))) {
        pending.delete(id);
        reject('the desktop bridge is not available');
      }
    });
  }

  function readDetail(event) {
    try {
      return typeof event.detail === 'string' ? parse(event.detail) : null;
    } catch (error) {
      return null;
    }
  }

  addListener.call(doc, 'trovik-ipc:reply', function (event) {
    var message = readDetail(event);
    var call = message && pending.get(message.id);
    if (!call) {
      return;
    }
    pending.delete(message.id);
    var answer = message.answer;
    if (answer && answer.ok) {
      call.resolve(answer.value);
    } else {
      call.reject(answer ? answer.error : 'no answer');
    }
  });

  var nextListenerId = 1;
  var listeners = new Map();

  function listen(event, handler) {
    if (typeof handler !== 'function') {
      return Promise.reject('event.listen needs a handler function');
    }
    var id = nextListenerId++;
    listeners.set(id, handler);
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      function () {
        return function unlisten() {
          if (!listeners.delete(id)) {
            return Promise.resolve();
          }
          return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
        };
      },
      function (error) {
        listeners.delete(id);
        throw error;
      }
    );
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload });
  }

  // The shell names the listeners that the event is for.
  addListener.call(doc, 'trovik-ipc:event', function (event) {
    var message = readDetail(event);
    var ids = (message && message.ids) || [];
    for (var i = 0; i < ids.length; i++) {
      var handler = listeners.get(ids[i]);
      if (handler) {
        try {
          handler({ event: message.event, payload: message.payload });
        } catch (error) {
          setTimeout(function () {
            throw error;
          });
        }
      }
    }
  });

  var api = { invoke: invoke, event: freeze({ listen: listen, emit: emit }) };
  defineProperty(window, '__DESKTOP__', { value: api, enumerable: true });
})();
