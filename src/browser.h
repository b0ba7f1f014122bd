// What the page's platform layers ask of the browser: the files the user
// chose, the outputs the page offers for download, and what it shows of a
// run. The other side is web/browser.js; every call crosses into
// JavaScript, so only plain C types pass. Offsets and sizes are doubles,
// exact up to 2^53 bytes.
#ifndef TOPOCONV_BROWSER_H
#define TOPOCONV_BROWSER_H

#include <cstddef>

extern "C" {

/// Why a chosen file cannot be read.
enum BrowserProblem {
  kBrowserNoSuchFile = 1,  ///< no file of that name was chosen
  kBrowserDamagedGzip = 2  ///< a .gz whose data is damaged or cut short
};

/// Opens the chosen file of that name: its handle, with *size its length,
/// or -1 with *problem saying why.
int browser_open_input(const char* name, double* size, int* problem);
/// Up to n bytes from offset into destination: the bytes read, fewer only
/// where the file ends; -1 when the browser could not read it.
double browser_read(int input, double offset, void* destination, std::size_t n);

/// Offers n bytes as a chosen file of that name, until the next DEM.
void browser_choose(const char* name, const void* bytes, std::size_t n);

/// A new, empty output: its handle, or -1.
int browser_create_output(void);
/// Appends n bytes: 0, or 1 when the browser has no room for them.
int browser_append(int output, const void* source, std::size_t n);
/// How long the output will be, for the progress bar.
void browser_expect(int output, double bytes);
/// The finished output is offered under name, in place of one before.
int browser_publish(int output, const char* name);

/// Ends a handle of either kind; an output not published is dropped.
void browser_close(int handle);

/// One field of the header report: its label and value.
void browser_report(const char* label, const char* value);
/// The preview, width x height RGBA pixels, north up, and the lowest and
/// highest elevation it shows.
void browser_preview(const unsigned char* rgba, int width, int height, int lowest,
                     int highest);
/// One line the run wrote for the user; error when it ended the run.
void browser_message(int error, const char* text);
}

#endif  // TOPOCONV_BROWSER_H
