// The X11 grabber on XCB: each call opens a connection of its own and takes
// every request's error from its reply, so nothing here touches Xlib's
// process-wide error handler (which GTK relies on) from a worker thread.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/screen_grabber.h"

namespace platform {
namespace {

// The core protocol's error names, as Xlib words them.
std::string x_error_text(const xcb_generic_error_t& e) {
  // Indexed by the protocol's error code, so the order must not change: 9 is BadDrawable.
  static const char* const kNames[] = {
      "",
      "BadRequest (invalid request code or no such operation)",
      "BadValue (integer parameter out of range for operation)",
      "BadWindow (invalid Window parameter)",
      "BadPixmap (invalid Pixmap parameter)",
      "BadAtom (invalid Atom parameter)",
      "BadCursor (invalid Cursor parameter)",
      "BadFont (invalid Font parameter)",
      "BadMatch (invalid parameter attributes)",
      "BadDrawable (invalid Pixmap or Window parameter)",
      "BadAccess (attempt to access private resource denied)",
      "BadAlloc (insufficient resources for operation)",
      "BadColor (invalid Colormap parameter)",
      "BadGC (invalid GC parameter)",
      "BadIDChoice (invalid resource ID chosen for this connection)",
      "BadName (named color or font does not exist)",
      "BadLength (poly request too large or internal Xlib length error)",
      "BadImplementation (server does not implement operation)",
  };
  // Extensions number their errors above the core ones; those, and 0, fall through to the bare
  // number, such as "X error 128".
  if (e.error_code < std::size(kNames) && e.error_code != 0) return kNames[e.error_code];
  return "X error " + std::to_string(e.error_code);
}

// xcb_connect returns an object even when it fails, and that object must be released with
// xcb_disconnect too, so the closer serves both outcomes.
struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// XCB allocates replies with malloc, so they must be released with free and not delete.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Extracts one colour from a pixel and scales it to 0..255. Wider channels drop their low bits:
// 10-bit 1023 becomes 1023 >> 2 = 255. Narrower ones are stretched so that full intensity stays
// full: with mask 0xF800, a 5-bit 31 becomes 31 * 255 / 31 = 255, and 16 becomes 131. A zero mask
// returns early because its trailing-zero count, 32, is no valid shift for a 32-bit value.
int channel(uint32_t pixel, uint32_t mask) {
  if (mask == 0) return 0;
  uint32_t v = (pixel & mask) >> std::countr_zero(mask);
  int bits = std::popcount(mask);
  return bits >= 8 ? static_cast<int>(v >> (bits - 8))
                   : static_cast<int>(v * 255 / ((1u << bits) - 1));
}

// Searches every depth's visuals for the root window's own, whose masks say where red, green and
// blue sit in a pixel. The result points into the connection's setup data, so it is valid only
// while the connection is open; null when there is no match.
const xcb_visualtype_t* root_visual(const xcb_screen_t* screen) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) return v.data;
    }
  }
  return nullptr;
}

// Depth counts the significant bits, while the format gives the bits a pixel takes up in an image;
// depth 24 is commonly stored in 32. The result belongs to the connection's setup data as well.
const xcb_format_t* pixmap_format(const xcb_setup_t* setup, uint8_t depth) {
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
    if (f.data->depth == depth) return f.data;
  }
  return nullptr;
}

// Holds nothing but the display name, so no connection or X state carries over from one call to
// the next. Both public methods begin with open() and disconnect when their local Connection goes
// out of scope.
class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(std::string name) : name_(std::move(name)) {}

  Result<std::vector<Display>> displays() override {
    Connection c;
    const xcb_screen_t* screen = nullptr;
    if (!open(c, screen)) return err(no_display());
    std::vector<Display> out;
    // This reply is cached by the connection and belongs to it, so it is neither freed nor wrapped
    // in Reply.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c.get(), &xcb_randr_id);
    if (randr != nullptr && randr->present) {
      xcb_generic_error_t* e = nullptr;
      // The last request argument asks for active monitors only. On failure XCB returns no reply
      // and hands over an allocated error, which is freed once its text is copied.
      Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
          c.get(), xcb_randr_get_monitors(c.get(), screen->root, 1), &e));
      if (e != nullptr) {
        std::string text = x_error_text(*e);
        std::free(e);
        return err("Failed to list displays: " + text);
      }
      if (monitors) {
        for (auto m = xcb_randr_get_monitors_monitors_iterator(monitors.get()); m.rem;
             xcb_randr_monitor_info_next(&m)) {
          out.push_back({m.data->x, m.data->y, m.data->width, m.data->height});
        }
      }
    }
    if (out.empty()) {
      // No RandR monitors: the whole screen is one display at the origin.
      out.push_back({0, 0, screen->width_in_pixels, screen->height_in_pixels});
    }
    return out;
  }

  Result<RgbaImage> capture(const Display& d) override {
    Connection c;
    const xcb_screen_t* screen = nullptr;
    if (!open(c, screen)) return err(no_display());
    // The request carries width and height as unsigned 16-bit fields; larger values would be cut
    // off by the casts below.
    if (d.width <= 0 || d.height <= 0 || d.width > 0xffff || d.height > 0xffff) {
      return err("Failed to capture display: empty display");
    }
    const xcb_visualtype_t* visual = root_visual(screen);
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    const xcb_format_t* format = pixmap_format(setup, screen->root_depth);
    // The pixel loop assembles whole bytes, hence only 2, 3 or 4 bytes per pixel are accepted.
    if (visual == nullptr || format == nullptr ||
        (format->bits_per_pixel != 16 && format->bits_per_pixel != 24 &&
         format->bits_per_pixel != 32)) {
      return err("Failed to capture display: unsupported screen format");
    }
    xcb_generic_error_t* e = nullptr;
    // Z format delivers each pixel's bits together, and the all-ones plane mask asks for every
    // plane. The rectangle is read from the root window, so it uses desktop coordinates.
    Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c.get(),
        xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(d.x),
                      static_cast<int16_t>(d.y), static_cast<uint16_t>(d.width),
                      static_cast<uint16_t>(d.height), ~0u),
        &e));
    if (e != nullptr) {
      std::string text = x_error_text(*e);
      std::free(e);
      return err("Failed to capture display: " + text);
    }
    if (!image) return err("Failed to capture display: no image");

    const size_t bytes_pp = format->bits_per_pixel / 8;
    const size_t pad = format->scanline_pad;
    // Rows are padded to a multiple of scanline_pad bits. Five pixels of 24 bits with a pad of 32
    // take 120 bits, rounded up to 128, so a row is 16 bytes although its pixels fill 15.
    const size_t stride = (static_cast<size_t>(d.width) * format->bits_per_pixel + pad - 1) / pad * pad / 8;
    const uint8_t* data = xcb_get_image_data(image.get());
    const size_t length = static_cast<size_t>(xcb_get_image_data_length(image.get()));
    // Checked before the loop, which then reads rows without further bounds tests.
    if (length < stride * static_cast<size_t>(d.height)) return err("Failed to capture display: short image");
    const bool msb = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    RgbaImage out;
    out.width = d.width;
    out.height = d.height;
    out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
    uint8_t* p = out.pixels.data();
    for (int y = 0; y < out.height; ++y) {
      const uint8_t* row = data + stride * static_cast<size_t>(y);
      for (int x = 0; x < out.width; ++x) {
        const uint8_t* px = row + bytes_pp * static_cast<size_t>(x);
        uint32_t pixel = 0;
        for (size_t b = 0; b < bytes_pp; ++b) {
          // Takes the most significant byte first whichever order the server uses. Bytes 11 22 33
          // (hex) give 0x112233 for MSB-first and 0x332211 for LSB-first.
          const uint32_t byte = msb ? px[b] : px[bytes_pp - 1 - b];
          pixel = (pixel << 8) | byte;
        }
        *p++ = static_cast<uint8_t>(channel(pixel, visual->red_mask));
        *p++ = static_cast<uint8_t>(channel(pixel, visual->green_mask));
        *p++ = static_cast<uint8_t>(channel(pixel, visual->blue_mask));
        *p++ = 255;
      }
    }
    return out;
  }

 private:
  // Connects and finds the screen the display name selects; ":0.1" sets screen_number to 1, so the
  // iterator advances once. `screen` points into memory owned by `c` and must not outlive it. On
  // false, `screen` is left as it was.
  bool open(Connection& c, const xcb_screen_t*& screen) const {
    int screen_number = 0;
    c.reset(xcb_connect(name_.empty() ? nullptr : name_.c_str(), &screen_number));
    if (!c || xcb_connection_has_error(c.get())) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    screen = it.data;
    return true;
  }

  std::string no_display() const {
    const char* env = std::getenv("DISPLAY");
    // The fallback matters because a std::string must not be built from a null pointer.
    const std::string shown = name_.empty() ? (env != nullptr ? env : "") : name_;
    return "Failed to open X display " + shown;
  }

  std::string name_;
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_x11_screen_grabber(std::string display_name) {
  return std::make_unique<X11ScreenGrabber>(std::move(display_name));
}

}  // namespace platform
