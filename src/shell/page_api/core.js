// The core page API script: defines window.__DESKTOP__ (invoke, event.listen).
