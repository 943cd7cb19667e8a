#include "platform/x11/foreign_keys.hpp"

#include <cstring>

#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

#include "platform/handle.hpp"

namespace mirovane::platform::x11 {

std::unique_ptr<ForeignKeys> ForeignKeys::open(const std::string& display) {
  std::unique_ptr<ForeignKeys> keys(new ForeignKeys);
  keys->dpy_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!keys->dpy_) return nullptr;
  int event = 0, error = 0, major = 2, minor = 2;
  if (!XQueryExtension(keys->dpy_, "XInputExtension", &keys->xi_opcode_, &event, &error) ||
      XIQueryVersion(keys->dpy_, &major, &minor) != Success)
    return nullptr;
  keys->keymap_ = load_keymap(keys->dpy_);
  if (!keys->keymap_) return nullptr;
  keys->numlock_ = modifier_mask_of(*keys->keymap_, XK_Num_Lock);
  keys->watch_devices();
  // Keys already down (the shortcut still held as the first result comes) are no new
  // presses: what they hold counts, not their repeats.
  char down[32] = {};
  XQueryKeymap(keys->dpy_, down);
  for (std::size_t k = 0; k < 256; ++k) {
    if (!(down[k / 8] & (1 << (k % 8)))) continue;
    if (keys->keymap_->map->modmap[k])
      keys->modifiers_down_.set(k);
    else
      keys->passed_over_.set(k);
  }
  return keys;
}

ForeignKeys::~ForeignKeys() {
  if (dpy_) XCloseDisplay(dpy_);
}

// Raw key events of every keyboard but the XTest ones, and word of keyboards plugged in
// later, at which the devices are looked at again.
void ForeignKeys::watch_devices() {
  const Window root = DefaultRootWindow(dpy_);
  unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(hierarchy, XI_HierarchyChanged);
  XIEventMask all{XIAllDevices, static_cast<int>(sizeof hierarchy), hierarchy};
  XISelectEvents(dpy_, root, &all, 1);
  unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(raw, XI_RawKeyPress);
  XISetMask(raw, XI_RawKeyRelease);
  int n = 0;
  Owned<XIDeviceInfo, XIFreeDeviceInfo> info(XIQueryDevice(dpy_, XIAllDevices, &n));
  for (int i = 0; info && i < n; ++i) {
    const XIDeviceInfo& device = info.get()[i];
    if (device.use != XISlaveKeyboard || from_xtest(device.deviceid)) continue;
    XIEventMask mask{device.deviceid, static_cast<int>(sizeof raw), raw};
    XISelectEvents(dpy_, root, &mask, 1);
  }
  XSync(dpy_, False);
}

// The server marks its XTest devices with a property; by name where it has none.
bool ForeignKeys::from_xtest(int device) {
  const Atom property = XInternAtom(dpy_, "XTEST Device", True);
  if (property != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    if (XIGetProperty(dpy_, device, property, 0, 1, False, AnyPropertyType, &type, &format, &items, &left, &data) ==
            Success &&
        data) {
      const bool xtest = items > 0 && data[0] != 0;
      XFree(data);
      if (xtest) return true;
    }
  }
  int n = 0;
  Owned<XIDeviceInfo, XIFreeDeviceInfo> info(XIQueryDevice(dpy_, device, &n));
  return info && n > 0 && std::strstr(info.get()->name, "XTEST");
}

std::uint64_t ForeignKeys::count(const std::vector<KeyChord>& shortcuts) {
  XSync(dpy_, False);  // every event made before now is in the queue
  while (XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_ || !XGetEventData(dpy_, &ev.xcookie)) continue;
    const int type = ev.xcookie.evtype;
    KeyCode key = 0;
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease)
      key = static_cast<KeyCode>(static_cast<XIRawEvent*>(ev.xcookie.data)->detail);
    XFreeEventData(dpy_, &ev.xcookie);
    if (type == XI_HierarchyChanged) watch_devices();
    if (type == XI_RawKeyPress) pressed(key, shortcuts);
    if (type == XI_RawKeyRelease) released(key);
  }
  return count_;
}

void ForeignKeys::pressed(KeyCode key, const std::vector<KeyChord>& shortcuts) {
  const XkbDescRec& map = *keymap_;
  if (map.map->modmap[key]) {
    modifiers_down_.set(key);
    return;
  }
  if (passed_over_[key] || !key_has_symbols(map, key)) return;
  // The shortcut grab matches the held modifiers, the locks aside.
  unsigned held = 0;
  for (std::size_t k = 0; k < modifiers_down_.size(); ++k)
    if (modifiers_down_[k]) held |= map.map->modmap[k];
  held &= ~(LockMask | numlock_) & 0xFF;
  for (const auto& chord : shortcuts) {
    auto name = xkb_key_name(chord.code);
    if (name && keycode_by_name(map, *name) == key && chord_mask(map, chord.modifiers) == held) {
      passed_over_.set(key);  // and its repeats
      return;
    }
  }
  ++count_;
}

void ForeignKeys::released(KeyCode key) {
  modifiers_down_.reset(key);
  passed_over_.reset(key);
}

}  // namespace mirovane::platform::x11
