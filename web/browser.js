// The browser's side of src/browser.h, linked into the WebAssembly
// module's glue: each call hands its plain values to Module.browser, which
// the worker (worker.js) provides. Pointers are unsigned: the memory may
// pass 2 GiB.
mergeInto(LibraryManager.library, {
  browser_open_input: function (name, size, problem) {
    const opened = Module.browser.openInput(UTF8ToString(name));
    if (opened.handle < 0) {
      HEAP32[(problem >>> 0) >>> 2] = opened.problem;
      return -1;
    }
    HEAPF64[(size >>> 0) >>> 3] = opened.size;
    return opened.handle;
  },
  browser_read: function (input, offset, destination, n) {
    const bytes = Module.browser.read(input, offset, n >>> 0);
    if (!bytes) return -1;
    HEAPU8.set(bytes, destination >>> 0);
    return bytes.length;
  },
  browser_choose: function (name, bytes, n) {
    bytes >>>= 0;
    Module.browser.choose(UTF8ToString(name), HEAPU8.slice(bytes, bytes + (n >>> 0)));
  },
  browser_create_output: function () {
    return Module.browser.createOutput();
  },
  browser_append: function (output, source, n) {
    source >>>= 0;
    return Module.browser.append(output, HEAPU8.subarray(source, source + (n >>> 0)));
  },
  browser_expect: function (output, bytes) {
    Module.browser.expect(output, bytes);
  },
  browser_publish: function (output, name) {
    return Module.browser.publish(output, UTF8ToString(name));
  },
  browser_close: function (handle) {
    Module.browser.close(handle);
  },
  browser_report: function (label, value) {
    Module.browser.report(UTF8ToString(label), UTF8ToString(value));
  },
  browser_preview: function (rgba, width, height, lowest, highest) {
    rgba >>>= 0;
    Module.browser.preview(HEAPU8.slice(rgba, rgba + 4 * width * height), width, height,
                           lowest, highest);
  },
  browser_message: function (kind, text) {
    Module.browser.message(kind, UTF8ToString(text));
  },
});
