// The X11 desktop: EWMH for windows, XSendEvent for window input, XTest for physical input,
// XShm (else XGetImage) for screen grabs. One connection per Desktop, used under its mutex;
// banners (platform/linux/x11_banner.h) have their own.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/desktop.h"
#include "platform/linux/x11_banner.h"
#include "platform/linux/x_display.h"

namespace orvanta::platform {
namespace {

class X11Desktop : public Desktop {
 public:
  explicit X11Desktop(Display* display)
      : display_(display),
        root_(DefaultRootWindow(display)),
        display_name_(DisplayString(display)) {
    shm_ = XShmQueryExtension(display_);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
  }
  ~X11Desktop() override {
    release_shm_grab_locked();
    close_x_display(display_);
  }

  std::vector<WindowId> top_level_windows() override {
    std::lock_guard lock(mutex_);
    std::vector<WindowId> out = popups_locked();
    if (!window_manager_locked()) {
      std::vector<WindowId> mapped = root_children_locked(false);
      out.insert(out.end(), mapped.begin(), mapped.end());
      return out;
    }
    std::vector<WindowId> clients = window_list_locked(root_, "_NET_CLIENT_LIST_STACKING");
    if (clients.empty()) clients = window_list_locked(root_, "_NET_CLIENT_LIST");
    out.insert(out.end(), clients.rbegin(), clients.rend());
    return out;
  }

  bool window_exists(WindowId window) override {
    std::lock_guard lock(mutex_);
    XWindowAttributes attrs;
    return window != 0 && get_attributes_locked(window, attrs);
  }

  std::string window_class(WindowId window) override {
    std::lock_guard lock(mutex_);
    XClassHint hint{};
    begin_checked();
    if (XGetClassHint(display_, window, &hint) == 0) return "";
    std::string out = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return out;
  }

  std::string window_title(WindowId window) override {
    std::lock_guard lock(mutex_);
    auto title = text_property_locked(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
    if (title) return *title;
    return text_property_locked(window, XA_WM_NAME, AnyPropertyType).value_or("");
  }

  bool window_visible(WindowId window) override {
    std::lock_guard lock(mutex_);
    XWindowAttributes attrs;
    return get_attributes_locked(window, attrs) && attrs.map_state == IsViewable;
  }

  bool window_minimised(WindowId window) override {
    std::lock_guard lock(mutex_);
    for (Atom state : atom_list_locked(window, "_NET_WM_STATE")) {
      if (state == atom("_NET_WM_STATE_HIDDEN")) return true;
    }
    return false;
  }

  Rect window_rect(WindowId window) override {
    std::lock_guard lock(mutex_);
    return rect_locked(window);
  }

  Rect window_frame_rect(WindowId window) override {
    std::lock_guard lock(mutex_);
    Rect r = rect_locked(window);
    // _NET_FRAME_EXTENTS: left, right, top, bottom.
    auto extents = list_property_locked(window, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    if (extents.size() == 4) {
      r.left -= int(extents[0]);
      r.right += int(extents[1]);
      r.top -= int(extents[2]);
      r.bottom += int(extents[3]);
    }
    return r;
  }

  int window_pid(WindowId window) override {
    std::lock_guard lock(mutex_);
    auto pid = list_property_locked(window, "_NET_WM_PID", XA_CARDINAL, 1);
    return pid.empty() ? 0 : int(pid.front());
  }

  WindowId window_at(Point point) override {
    auto windows = top_level_windows();
    std::lock_guard lock(mutex_);
    for (WindowId window : windows) {
      XWindowAttributes attrs;
      if (!get_attributes_locked(window, attrs) || attrs.map_state != IsViewable) continue;
      Rect r = rect_locked(window);
      if (r.contains(point.x, point.y)) return window;
    }
    return 0;
  }

  WindowId active_window() override {
    std::lock_guard lock(mutex_);
    if (!window_manager_locked()) return focused_top_level_locked();
    auto list = window_list_locked(root_, "_NET_ACTIVE_WINDOW");
    return list.empty() ? 0 : list.front();
  }

  void restore_window(WindowId window) override {
    std::lock_guard lock(mutex_);
    begin_checked();
    XMapRaised(display_, window);
    wm_state_locked(window, 0, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    wm_state_locked(window, 0, "_NET_WM_STATE_HIDDEN", nullptr);
    finish_checked("restore window");
  }

  void move_window(WindowId window, const Rect& area) override {
    std::lock_guard lock(mutex_);
    begin_checked();
    if (!window_manager_locked()) {
      XMoveResizeWindow(display_, window, area.left, area.top, unsigned(std::max(1, area.width())),
                        unsigned(std::max(1, area.height())));
      finish_checked("move window");
      return;
    }
    // _NET_MOVERESIZE_WINDOW with north-west gravity, whatever gravity the window asked for (the
    // browser asks for static): x and y place its frame's top-left corner; width and height are
    // the window's own, without the frame.
    auto extents = list_property_locked(window, "_NET_FRAME_EXTENTS", XA_CARDINAL, 4);
    int frame_width = 0, frame_height = 0;
    if (extents.size() == 4) {
      frame_width = int(extents[0] + extents[1]);
      frame_height = int(extents[2] + extents[3]);
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("_NET_MOVERESIZE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        NorthWestGravity | (1 << 8) | (1 << 9) | (1 << 10) | (1 << 11) | (2 << 12);
    event.xclient.data.l[1] = area.left;
    event.xclient.data.l[2] = area.top;
    event.xclient.data.l[3] = std::max(1, area.width() - frame_width);
    event.xclient.data.l[4] = std::max(1, area.height() - frame_height);
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    finish_checked("move window");
  }

  void maximise_window(WindowId window) override {
    std::lock_guard lock(mutex_);
    begin_checked();
    wm_state_locked(window, 1, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
    finish_checked("maximise window");
  }

  bool activate_window(WindowId window) override {
    std::lock_guard lock(mutex_);
    begin_checked();
    if (window_manager_locked()) {
      client_message_locked(window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
    } else {
      // No window manager stacks or focuses windows: the server is asked directly.
      XRaiseWindow(display_, window);
      XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    }
    XSync(display_, False);
    return take_x_error(display_) == 0;
  }

  void close_window(WindowId window) override {
    std::lock_guard lock(mutex_);
    begin_checked();
    client_message_locked(window, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0, 0, 0});
    finish_checked("close window");
  }

  int screen_dpi() override {
    std::lock_guard lock(mutex_);
    // The desktop's font DPI is what the browser scales its pages by; without one it renders at 96.
    char* resources = XResourceManagerString(display_);
    if (resources == nullptr) return 96;
    XrmInitialize();
    XrmDatabase db = XrmGetStringDatabase(resources);
    int dpi = 96;
    char* type = nullptr;
    XrmValue value{};
    if (db != nullptr && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) &&
        value.addr != nullptr) {
      int parsed = std::atoi(value.addr);
      if (parsed > 0) dpi = parsed;
    }
    if (db != nullptr) XrmDestroyDatabase(db);
    return dpi;
  }

  void send_pointer_motion(WindowId window, Point at) override {
    std::lock_guard lock(mutex_);
    begin_checked();
    XEvent event{};
    event.xmotion.type = MotionNotify;
    fill_pointer_locked(event.xmotion, window, at);
    XSendEvent(display_, window, True, PointerMotionMask, &event);
    finish_checked("send pointer motion");
  }

  void send_button(WindowId window, Point at, bool pressed) override {
    std::lock_guard lock(mutex_);
    begin_checked();
    XEvent event{};
    event.xbutton.type = pressed ? ButtonPress : ButtonRelease;
    fill_pointer_locked(event.xbutton, window, at);
    event.xbutton.button = Button1;
    event.xbutton.state = pressed ? 0 : Button1Mask;
    XSendEvent(display_, window, True, pressed ? ButtonPressMask : ButtonReleaseMask, &event);
    finish_checked("send button");
  }

  void send_key(WindowId window, Key key) override {
    send_keysym(window, key == Key::End ? XK_End : XK_BackSpace);
  }

  void send_character(WindowId window, char32_t character) override {
    // Latin-1 characters are their own keysyms; others use the Unicode keysym range.
    KeySym sym = character < 0x100 ? KeySym(character) : KeySym(0x01000000 | character);
    if (character == U'\n') sym = XK_Return;
    send_keysym(window, sym);
  }

  void physical_click(Point at) override {
    std::lock_guard lock(mutex_);
    if (!xtest_) throw DesktopError("The X server has no XTEST extension");
    XTestFakeMotionEvent(display_, -1, at.x, at.y, CurrentTime);
    XTestFakeButtonEvent(display_, Button1, True, CurrentTime);
    XTestFakeButtonEvent(display_, Button1, False, CurrentTime);
    XFlush(display_);
  }

  Point cursor_position() override {
    std::lock_guard lock(mutex_);
    Window root_return = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, root_, &root_return, &child, &rx, &ry, &wx, &wy, &mask)) {
      throw DesktopError("Unable to read the pointer position");
    }
    return {rx, ry};
  }

  void set_cursor_position(Point at) override {
    std::lock_guard lock(mutex_);
    XWarpPointer(display_, None, root_, 0, 0, 0, 0, at.x, at.y);
    XFlush(display_);
  }

  BgraImage capture(const Rect& region) override {
    std::lock_guard lock(mutex_);
    if (region.width() <= 0 || region.height() <= 0) throw DesktopError("Empty capture region");
    BgraImage out;
    out.width = region.width();
    out.height = region.height();
    out.pixels.resize(size_t(out.width) * out.height * 4);
    if (shm_ && grab_shm_locked(region)) {
      copy_pixels(shm_grab_->image, out);
      return out;
    }
    grab_copy_locked(region, out);
    return out;
  }

  void capture_in_place(const Rect& region,
                        const std::function<void(const BgraView&)>& use) override {
    std::unique_lock lock(mutex_);
    if (region.width() <= 0 || region.height() <= 0) throw DesktopError("Empty capture region");
    const bool shm_grabbed = shm_ && grab_shm_locked(region);
    if (shm_grabbed) {
      XImage* image = shm_grab_->image;
      if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
        use(BgraView{reinterpret_cast<std::uint8_t*>(image->data), image->width, image->height,
                     size_t(image->bytes_per_line)});
        return;
      }
    }
    BgraImage out;  // pixels of another layout, or no shared memory: a copy
    out.width = region.width();
    out.height = region.height();
    out.pixels.resize(size_t(out.width) * out.height * 4);
    if (shm_grabbed) {
      copy_pixels(shm_grab_->image, out);
    } else {
      grab_copy_locked(region, out);
    }
    lock.unlock();
    use(BgraView{out.pixels.data(), out.width, out.height, size_t(out.width) * 4});
  }

  void grab_keyboard() override {
    std::lock_guard lock(mutex_);
    int status = XGrabKeyboard(display_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status != GrabSuccess) throw DesktopError("The X server refused the keyboard grab");
  }

  void release_keyboard() override {
    std::lock_guard lock(mutex_);
    XUngrabKeyboard(display_, CurrentTime);
    XFlush(display_);
  }

  void grab_pointer() override {
    std::lock_guard lock(mutex_);
    int status = XGrabPointer(display_, root_, False,
                              ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                              GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (status != GrabSuccess) throw DesktopError("The X server refused the pointer grab");
  }

  void release_pointer() override {
    std::lock_guard lock(mutex_);
    XUngrabPointer(display_, CurrentTime);
    XFlush(display_);
  }

  // Each banner has a connection of its own: it is drawn by the overlay's thread and answers
  // the server's redraw requests there, without waiting for this desktop's mutex.
  std::unique_ptr<BannerWindow> create_banner() override { return open_x11_banner(display_name_); }

 private:
  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void begin_checked() { take_x_error(display_); }
  void finish_checked(const char* what) {
    XSync(display_, False);
    int error = take_x_error(display_);
    if (error != 0) {
      char text[128] = {};
      XGetErrorText(display_, error, text, sizeof text);
      throw DesktopError(std::string("Unable to ") + what + ": " + text);
    }
  }

  bool get_attributes_locked(WindowId window, XWindowAttributes& attrs) {
    begin_checked();
    Status ok = XGetWindowAttributes(display_, window, &attrs);
    return ok != 0 && take_x_error(display_) == 0;
  }

  Rect rect_locked(WindowId window) {
    XWindowAttributes attrs;
    if (!get_attributes_locked(window, attrs)) throw DesktopError("The window no longer exists");
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child);
    return {x, y, x + attrs.width, y + attrs.height};
  }

  // The 32-bit items of a list property (windows, atoms) of `type`; empty when it is missing.
  std::vector<unsigned long> list_property_locked(Window window, const char* property, Atom type,
                                                  long max_items) {
    std::vector<unsigned long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    begin_checked();
    if (XGetWindowProperty(display_, window, atom(property), 0, max_items, False, type, &actual,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        auto* items = reinterpret_cast<unsigned long*>(data);
        out.assign(items, items + count);
      }
      XFree(data);
    }
    take_x_error(display_);
    return out;
  }

  std::vector<WindowId> window_list_locked(Window window, const char* property) {
    auto items = list_property_locked(window, property, XA_WINDOW, 4096);
    return {items.begin(), items.end()};
  }

  std::vector<Atom> atom_list_locked(WindowId window, const char* property) {
    auto items = list_property_locked(window, property, XA_ATOM, 1024);
    return {items.begin(), items.end()};
  }

  std::optional<std::string> text_property_locked(WindowId window, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    begin_checked();
    std::optional<std::string> out;
    if (XGetWindowProperty(display_, window, property, 0, 65536, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
      if (format == 8 && actual != None) out = std::string(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    take_x_error(display_);
    return out;
  }

  // True while a window manager has announced itself (EWMH: the root's
  // _NET_SUPPORTING_WM_CHECK names a window whose own property names itself).
  bool window_manager_locked() {
    auto check = window_list_locked(root_, "_NET_SUPPORTING_WM_CHECK");
    if (check.empty()) return false;
    auto self = window_list_locked(check.front(), "_NET_SUPPORTING_WM_CHECK");
    return !self.empty() && self.front() == check.front();
  }

  // Without a window manager: the top-level window that holds the keyboard focus (the focus may
  // be on one of its children); 0 when none does.
  WindowId focused_top_level_locked() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    begin_checked();
    while (focus != None && focus != PointerRoot && focus != root_) {
      Window root_return = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(display_, focus, &root_return, &parent, &children, &count)) break;
      if (children != nullptr) XFree(children);
      if (parent == root_) {
        take_x_error(display_);
        return focus;
      }
      focus = parent;
    }
    take_x_error(display_);
    return 0;
  }

  std::vector<WindowId> popups_locked() { return root_children_locked(true); }

  // Mapped children of the root that carry a class, topmost first: the override-redirect ones
  // (pop-ups) or the others (windows of their own, when no window manager reparents them).
  std::vector<WindowId> root_children_locked(bool override_redirect) {
    std::vector<WindowId> out;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    begin_checked();
    if (!XQueryTree(display_, root_, &root_return, &parent, &children, &count)) return out;
    for (unsigned i = count; i-- > 0;) {
      XWindowAttributes attrs;
      if (!get_attributes_locked(children[i], attrs)) continue;
      if (bool(attrs.override_redirect) != override_redirect || attrs.map_state != IsViewable) {
        continue;
      }
      XClassHint hint{};
      if (XGetClassHint(display_, children[i], &hint) != 0) {
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        out.push_back(children[i]);
      }
    }
    if (children != nullptr) XFree(children);
    take_x_error(display_);
    return out;
  }

  void client_message_locked(WindowId window, const char* type, std::vector<long> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    for (size_t i = 0; i < data.size() && i < 5; ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  }

  // _NET_WM_STATE change: action 0 removes, 1 adds.
  void wm_state_locked(WindowId window, long action, const char* first, const char* second) {
    client_message_locked(window, "_NET_WM_STATE",
                          {action, long(atom(first)), second ? long(atom(second)) : 0, 1, 0});
  }

  template <typename E>
  void fill_pointer_locked(E& event, WindowId window, Point at) {
    event.display = display_;
    event.window = window;
    event.root = root_;
    event.subwindow = None;
    event.time = CurrentTime;
    event.x = at.x;
    event.y = at.y;
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, root_, at.x, at.y, &rx, &ry, &child);
    event.x_root = rx;
    event.y_root = ry;
    event.same_screen = True;
  }

  void send_keysym(WindowId window, KeySym sym) {
    std::lock_guard lock(mutex_);
    begin_checked();
    KeyCode code = XKeysymToKeycode(display_, sym);
    unsigned state = 0;
    if (code == 0) throw DesktopError("No key types this character");
    // A character on the shifted level of its key needs the shift state.
    if (XkbKeycodeToKeysym(display_, code, 0, 0) != sym &&
        XkbKeycodeToKeysym(display_, code, 0, 1) == sym) {
      state = ShiftMask;
    }
    XEvent event{};
    event.xkey.type = KeyPress;
    event.xkey.display = display_;
    event.xkey.window = window;
    event.xkey.root = root_;
    event.xkey.time = CurrentTime;
    event.xkey.keycode = code;
    event.xkey.state = state;
    event.xkey.same_screen = True;
    XSendEvent(display_, window, True, KeyPressMask, &event);
    event.xkey.type = KeyRelease;
    XSendEvent(display_, window, True, KeyReleaseMask, &event);
    finish_checked("send key");
  }

  // Grabs the region through a shared-memory segment into shm_grab_; false (and no segment)
  // when the server cannot. The segment is kept for the next grab of the same size (frames are
  // taken every few seconds, and a new segment would cost the server and this process a fresh
  // mapping each time).
  bool grab_shm_locked(const Rect& region) {
    begin_checked();
    if (!shm_grab_ || shm_grab_->image->width != region.width() ||
        shm_grab_->image->height != region.height()) {
      release_shm_grab_locked();
      if (!attach_shm_grab_locked(region.width(), region.height())) {
        take_x_error(display_);
        return false;
      }
    }
    bool grabbed =
        XShmGetImage(display_, root_, shm_grab_->image, region.left, region.top, AllPlanes);
    XSync(display_, False);
    if (take_x_error(display_) != 0) grabbed = false;
    if (!grabbed) release_shm_grab_locked();
    return grabbed;
  }

  // Grabs the region with a plain request, its pixels copied into `out` (sized for it).
  void grab_copy_locked(const Rect& region, BgraImage& out) {
    begin_checked();
    XImage* image = XGetImage(display_, root_, region.left, region.top, region.width(),
                              region.height(), AllPlanes, ZPixmap);
    if (image == nullptr) {
      take_x_error(display_);
      throw DesktopError("Unable to grab the screen region");
    }
    copy_pixels(image, out);
    XDestroyImage(image);
  }

  // A shared-memory image, attached on both sides. The image keeps a pointer to its segment
  // record, so the record lives in this object for as long as the image does.
  struct ShmGrab {
    XShmSegmentInfo segment{};
    XImage* image = nullptr;
  };

  // Makes shm_grab_ an image of the given size; false (and none) when the server or this
  // process refuses.
  bool attach_shm_grab_locked(int width, int height) {
    // Built outside emplace(): clang cannot yet see the default member initializers of a
    // nested struct while the enclosing class is incomplete.
    ShmGrab& grab = shm_grab_.emplace(ShmGrab{});
    grab.image = XShmCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                                 DefaultDepth(display_, DefaultScreen(display_)), ZPixmap, nullptr,
                                 &grab.segment, width, height);
    if (grab.image == nullptr) {
      shm_grab_.reset();
      return false;
    }
    bool attached = false;
    grab.segment.shmid =
        shmget(IPC_PRIVATE, size_t(grab.image->bytes_per_line) * height, IPC_CREAT | 0600);
    if (grab.segment.shmid >= 0) {
      grab.segment.shmaddr = static_cast<char*>(shmat(grab.segment.shmid, nullptr, 0));
      if (grab.segment.shmaddr != reinterpret_cast<char*>(-1)) {
        grab.image->data = grab.segment.shmaddr;
        grab.segment.readOnly = False;
        if (XShmAttach(display_, &grab.segment)) {
          XSync(display_, False);
          attached = take_x_error(display_) == 0;
        }
        if (!attached) shmdt(grab.segment.shmaddr);
      }
      // Removed now: the segment lives on while attached and goes with its last detach.
      shmctl(grab.segment.shmid, IPC_RMID, nullptr);
    }
    if (!attached) {
      grab.image->data = nullptr;
      XDestroyImage(grab.image);
      shm_grab_.reset();
    }
    return attached;
  }

  void release_shm_grab_locked() {
    if (!shm_grab_) return;
    XShmDetach(display_, &shm_grab_->segment);
    XSync(display_, False);
    take_x_error(display_);
    shmdt(shm_grab_->segment.shmaddr);
    shm_grab_->image->data = nullptr;
    XDestroyImage(shm_grab_->image);
    shm_grab_.reset();
  }

  static void copy_pixels(XImage* image, BgraImage& out) {
    for (int y = 0; y < out.height; ++y) {
      auto* row = out.pixels.data() + size_t(y) * out.width * 4;
      if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
        std::memcpy(row, image->data + size_t(y) * image->bytes_per_line, size_t(out.width) * 4);
        continue;
      }
      for (int x = 0; x < out.width; ++x) {
        unsigned long pixel = XGetPixel(image, x, y);
        row[x * 4 + 0] = static_cast<std::uint8_t>(pixel & image->blue_mask);
        row[x * 4 + 1] = static_cast<std::uint8_t>((pixel & image->green_mask) >> 8);
        row[x * 4 + 2] = static_cast<std::uint8_t>((pixel & image->red_mask) >> 16);
        row[x * 4 + 3] = 0;
      }
    }
  }

  std::mutex mutex_;
  Display* const display_;  // used under mutex_
  const Window root_;
  const std::string display_name_;
  bool shm_ = false;
  std::optional<ShmGrab> shm_grab_;  // used under mutex_
  bool xtest_ = false;
};

}  // namespace

std::shared_ptr<Desktop> open_x11_desktop(const std::string& display) {
  Display* connection = open_x_display(display);
  if (connection == nullptr) {
    throw DesktopError("Unable to open the X display " +
                       (display.empty() ? std::string("named by DISPLAY") : display));
  }
  return std::make_shared<X11Desktop>(connection);
}

}  // namespace orvanta::platform
