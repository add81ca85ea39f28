// The core page API script: defines window.__DESKTOP__ (invoke, event.listen).
// It runs in the top-level frame before the page's own scripts, so the built-ins it
// keeps below are the original ones. The bridge key stays inside this closure.
(function () {
  'use strict';
  if (window.__DESKTOP__) {
    return;
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.trovik_ipc;
  if (!channel) {
    return;
  }
  var KEY = '@BRIDGE_KEY@';
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var location = window.location;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;

  function invoke(command, args) {
    var message;
    try {
      message = stringify({
        key: KEY,
        command: String(command),
        args: args === undefined ? {} : args,
        url: location.href
      });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then(function (reply) {
      var answer = parse(reply);
      if (answer.ok) {
        return answer.value;
      }
      throw answer.error;
    });
  }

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

  // Called by the shell with the listeners that the event is for.
  function deliver(message) {
    var ids = message.ids || [];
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
  }

  var event = { listen: listen, emit: emit };
  defineProperty(event, '__deliver', { value: deliver });
  var api = { invoke: invoke, event: freeze(event) };
  defineProperty(window, '__DESKTOP__', { value: api, enumerable: true });
})();
