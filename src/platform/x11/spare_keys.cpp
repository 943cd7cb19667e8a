/*
 * Keeps a ledger of the blank keycodes bound to extra characters, changes their bindings on the X
 * server, and passes the ledger from one keyboard to the next. refresh_pool brings the pool in
 * line with the keymap, plan_rebinding then picks key levels to reuse without touching the server,
 * and rebind carries the plan out. Strokes and plans point into the ledger's pool, so the pool
 * must not be refreshed, moved or resized while one is in use. Every binding change goes through
 * write_keys, which updates the local keymap copy along with the server. The handover functions
 * share one locked list of ledgers.
 */
#include "platform/x11/spare_keys.hpp"

#include "platform/x11/bound_keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace mirovane::platform::x11 {
namespace {

// Looks at the bound levels only: symbols at or beyond the width may be left over from an earlier
// binding.
bool needed_in(const Layout& layout, const SpareKey& s, std::span<const char32_t> ahead) {
  for (char32_t c : ahead)
    if (std::find(s.syms.begin(), s.syms.begin() + s.width, spare_keysym(layout, c)) != s.syms.begin() + s.width)
      return true;
  return false;
}

struct Offer {
  std::string display;
  Ledger ledger;
  std::uint64_t id = 0;
};

struct Offers {
  std::mutex m;
  std::vector<Offer> waiting;
  std::uint64_t next_id = 1;
};

// Never destroyed: a keyboard closing on the blocking pool may still use it while the
// process exits.
Offers& offers() {
  // The first call creates the list, and C++ makes that initialisation thread-safe.
  static auto* o = new Offers;
  return *o;
}

}  // namespace

// The maximum over all levels, because rebinding or blanking any level rewrites the whole key.
// Blanking leaves these times and counts in place, so a key's history outlives its binding.
Clock::time_point SpareKey::last_read() const { return *std::max_element(read_by.begin(), read_by.end()); }
std::uint64_t SpareKey::last_used() const { return *std::max_element(used.begin(), used.end()); }

bool Ledger::in_pool(KeyCode k) const {
  return std::any_of(pool.begin(), pool.end(), [&](const SpareKey& s) { return s.keycode == k; });
}

bool Ledger::any_bound() const {
  return std::any_of(pool.begin(), pool.end(), [](const SpareKey& s) { return s.bound(); });
}

bool still_ours(const XkbDescRec& map, const SpareKey& s) {
  // The cast only satisfies the Xkb macros, which take a non-const pointer; the map is read, not
  // changed.
  auto* desc = const_cast<XkbDescPtr>(&map);
  if (XkbKeyNumGroups(desc, s.keycode) != 1 || XkbKeyGroupWidth(desc, s.keycode, 0) != s.width) return false;
  KeySym* syms = XkbKeySymsPtr(desc, s.keycode);
  for (int i = 0; i < s.width; ++i)
    if (syms[i] != s.syms[static_cast<std::size_t>(i)]) return false;
  return true;
}

// In as few requests as the keymap allows: a request covers a range of keycodes, and keys
// between ours are sent back as they are only when they are blank or ours, never a layout
// key.
void write_keys(Display* dpy, const Layout& layout, const Ledger& ledger, std::vector<SpareKey*> keys) {
  if (keys.empty()) return;
  // On record before it is on the server: a run killed in between leaves nothing unnoted.
  note_bound(DisplayString(dpy), keys);
  XkbDescPtr desc = layout.map.get();
  // Edits the local copy first, since XkbChangeMap sends what that copy holds. Width 0 gives the
  // key no groups, which is what makes it blank.
  for (SpareKey* key : keys) {
    int k = key->keycode;
    KeySym* syms = XkbResizeKeySyms(desc, k, key->width);
    XkbSymMapRec& m = desc->map->key_sym_map[k];
    m.kt_index[0] = static_cast<unsigned char>(key->width > 0 ? layout.spare_type : XkbOneLevelIndex);
    m.group_info = static_cast<unsigned char>(XkbSetNumGroups(0, key->width > 0 ? 1 : 0));
    m.width = static_cast<unsigned char>(std::max(key->width, 1));
    for (int i = 0; i < key->width; ++i) syms[i] = key->syms[static_cast<std::size_t>(i)];
  }
  // The ranges below grow upwards only, so the keys must be in keycode order.
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->keycode < b->keycode; });
  auto sendable = [&](int k) {
    return ledger.in_pool(static_cast<KeyCode>(k)) || !key_has_symbols(*layout.map, static_cast<KeyCode>(k));
  };
  std::size_t i = 0;
  // Extends each range while every key in the gap may be sent back. With 200, 201 and 204 to
  // write, 202 blank and 203 a layout key, the requests cover 200 to 201, then 204 alone.
  while (i < keys.size()) {
    int first = keys[i]->keycode, last = first;
    std::size_t j = i + 1;
    for (; j < keys.size(); ++j) {
      bool joinable = true;
      for (int k = last + 1; k < keys[j]->keycode && joinable; ++k) joinable = sendable(k);
      if (!joinable) break;
      last = keys[j]->keycode;
    }
    XkbMapChangesRec changes{};
    changes.changed = XkbKeySymsMask;
    changes.first_key_sym = static_cast<KeyCode>(first);
    changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
    XkbChangeMap(dpy, desc, &changes);
    i = j;
  }
}

void refresh_pool(Display* dpy, const Layout& layout, Ledger& ledger, std::span<const char32_t> ahead) {
  const XkbDescRec& map = *layout.map;
  auto blank = highest_blank_key(map);
  auto& pool = ledger.pool;
  std::vector<SpareKey> kept;
  // A key bound here stays if its binding is intact or was wiped. One recorded as blank leaves if
  // it has gained symbols or is now the highest blank key, which is kept out of the pool.
  for (auto& s : pool) {
    bool has = key_has_symbols(map, s.keycode);
    if (s.bound()) {
      // A new keymap (setxkbmap) wipes our bindings; someone else's binding evicts the key.
      if (!has) s.width = 0, s.syms = {};
      else if (!still_ours(map, s)) continue;
    } else if (has || (blank && *blank == s.keycode)) {
      continue;
    }
    kept.push_back(s);
  }
  pool = std::move(kept);
  // Runs after the pruning, so a key just evicted for holding other symbols is not taken back: it
  // fails the first test.
  for (int k = map.min_key_code; k <= map.max_key_code; ++k) {
    auto kc = static_cast<KeyCode>(k);
    if (key_has_symbols(map, kc) || (blank && *blank == kc) || layout.off_limits[k] || ledger.in_pool(kc)) continue;
    pool.push_back(SpareKey{kc});
  }
  auto now = Clock::now();
  // These pointers stay valid because the pool no longer changes size. A key goes only when its
  // estimated read time is old enough, the readers confirm it, and no character ahead uses it.
  std::vector<SpareKey*> stale;
  for (auto& s : pool)
    if (s.bound() && now - s.last_read() >= kUnbindAge &&
        ReadWatch::known_read(ledger.readers, s.last_used(), s.last_read() + kUnbindAge) && !needed_in(layout, s, ahead))
      s.width = 0, s.syms = {}, stale.push_back(&s);
  write_keys(dpy, layout, ledger, stale);
}

// The width check matters because a key may have been bound with fewer levels than the layout
// offers now. The stroke's modifiers leave out those already held.
std::optional<Stroke> bound_stroke(const Layout& layout, Ledger& ledger, KeySym ks) {
  for (auto& s : ledger.pool)
    for (std::size_t l = 0; l < layout.levels.size() && l < static_cast<std::size_t>(s.width); ++l)
      if (s.syms[l] == ks && layout.reachable(l)) return Stroke{s.keycode, layout.level_mods(l), &s, l};
  return std::nullopt;
}

Result<Rebinding> plan_rebinding(const Layout& layout, Ledger& ledger, std::span<const char32_t> ahead) {
  Rebinding plan;
  auto& slots = plan.slots;
  for (auto& s : ledger.pool)
    for (std::size_t l = 0; l < layout.levels.size(); ++l)
      if (layout.reachable(l)) slots.push_back({&s, l});
  if (slots.empty()) return fail("No spare keycode left to type keysym 0x{:x}", spare_keysym(layout, ahead.front()));

  // The distinct keysyms, in text order, that the layout cannot type, cut off at the number of
  // usable slots. Two keys of four levels give eight slots, but only four while Shift is held.
  std::vector<KeySym> stretch;
  for (char32_t c : ahead) {
    if (layout_stroke(layout, c)) continue;
    KeySym ks = spare_keysym(layout, c);
    if (ks == NoSymbol || std::find(stretch.begin(), stretch.end(), ks) != stretch.end()) continue;
    if (stretch.size() == slots.size()) break;
    stretch.push_back(ks);
  }
  for (KeySym ks : stretch)
    if (!bound_stroke(layout, ledger, ks)) plan.wanted.push_back(ks);
  auto holds_stretch = [&](const Rebinding::Slot& s) {
    return static_cast<int>(s.level) < s.key->width &&
           std::find(stretch.begin(), stretch.end(), s.key->syms[s.level]) != stretch.end();
  };
  // Slots already holding a needed character are protected. With three slots holding A, B and C
  // and a stretch of A and D, only D is wanted, and it replaces the less recently used of B and C.
  std::erase_if(slots, holds_stretch);
  std::stable_sort(slots.begin(), slots.end(), [](const Rebinding::Slot& a, const Rebinding::Slot& b) {
    return a.key->used[a.level] < b.key->used[b.level];
  });
  slots.resize(std::min(slots.size(), plan.wanted.size()));
  // Where modifiers are held, the key's other levels change with the slot (rebind): the
  // last uses of the whole key count.
  const bool whole_keys = layout.held != 0;
  // Keeps the latest use and read estimate among the chosen slots, so one wait can cover them all.
  // A slot with no read time adds nothing to the estimate.
  for (const auto& s : slots) {
    plan.last_use = std::max(plan.last_use, whole_keys ? s.key->last_used() : s.key->used[s.level]);
    const auto read_by = whole_keys ? s.key->last_read() : s.key->read_by[s.level];
    if (read_by != Clock::time_point{}) plan.estimate = std::max(plan.estimate, read_by + kSettle);
  }
  return plan;
}

std::size_t rebind(Display* dpy, const Layout& layout, Ledger& ledger, const Rebinding& plan) {
  std::vector<SpareKey*> changed;
  for (std::size_t i = 0; i < plan.slots.size(); ++i) {
    SpareKey& key = *plan.slots[i].key;
    // Clears the levels the key gains, as their old symbols may be stale: blank_bound resets the
    // width but not the symbols. Going from two levels to four keeps levels 0 and 1 and empties 2
    // and 3.
    if (key.width != static_cast<int>(layout.levels.size())) {
      for (std::size_t l = static_cast<std::size_t>(std::max(key.width, 0)); l < kMaxLevels; ++l) key.syms[l] = NoSymbol;
      key.width = static_cast<int>(layout.levels.size());
    }
    key.syms[plan.slots[i].level] = plan.wanted[i];
    if (std::find(changed.begin(), changed.end(), &key) == changed.end()) changed.push_back(&key);
  }
  // A level the held modifiers leave out gives the character of the level they select
  // with it: a receiver that reads the key type late, or the user letting go meanwhile,
  // still gets the character meant.
  for (SpareKey* key : changed)
    for (std::size_t u = 0; u < layout.levels.size(); ++u) {
      // With Shift held and four levels, level 0 copies level 1 and level 2 copies level 3.
      if (layout.reachable(u)) continue;
      auto with_held = std::find(layout.levels.begin(), layout.levels.end(), layout.levels[u] | layout.held);
      if (with_held != layout.levels.end()) key->syms[u] = key->syms[static_cast<std::size_t>(with_held - layout.levels.begin())];
    }
  // Counted before the move empties the vector. These are keys, not characters: four characters on
  // one key count as one.
  const std::size_t count = changed.size();
  write_keys(dpy, layout, ledger, std::move(changed));
  return count;
}

// Reads the keymap afresh, so a key that has since been given other symbols is left alone and does
// not count as kept. The final XSync returns once the server has processed the change.
bool blank_bound(Display* dpy, Ledger& ledger, const std::function<bool(const SpareKey&)>& may_blank) {
  Layout layout;
  layout.map = load_keymap(dpy);
  if (!layout.map || !layout.map->map) return false;
  std::vector<SpareKey*> ours;
  bool kept = false;
  for (auto& s : ledger.pool) {
    if (!s.bound() || !still_ours(*layout.map, s)) continue;
    if (may_blank(s))
      s.width = 0, ours.push_back(&s);
    else
      kept = true;
  }
  write_keys(dpy, layout, ledger, ours);
  XSync(dpy, False);
  return kept;
}

namespace handover {

std::uint64_t offer(const std::string& display, Ledger ledger) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(end_typing); });
  auto& o = offers();
  std::scoped_lock l(o.m);
  // Ids start at 1 and are not reused, so an old id cannot match a later offer.
  const auto id = o.next_id++;
  o.waiting.push_back(Offer{display, std::move(ledger), id});
  return id;
}

// Names are compared as plain text, so two spellings of one display do not match. The oldest
// matching offer is taken, and erasing it under the lock means no two keyboards get the same
// ledger.
std::optional<Ledger> adopt(const std::string& display) {
  auto& o = offers();
  std::scoped_lock l(o.m);
  auto it = std::find_if(o.waiting.begin(), o.waiting.end(), [&](const Offer& w) { return w.display == display; });
  if (it == o.waiting.end()) return std::nullopt;
  Ledger ledger = std::move(it->ledger);
  o.waiting.erase(it);
  return ledger;
}

bool waiting(std::uint64_t id) {
  auto& o = offers();
  std::scoped_lock l(o.m);
  return std::any_of(o.waiting.begin(), o.waiting.end(), [&](const Offer& w) { return w.id == id; });
}

// `then` must not call back into these functions: the mutex is not recursive and is already held.
// A ledger it returns keeps the same id, so the offer can be withdrawn again later.
void withdraw(std::uint64_t id, const std::function<std::optional<Ledger>()>& then) {
  auto& o = offers();
  std::scoped_lock l(o.m);
  auto it = std::find_if(o.waiting.begin(), o.waiting.end(), [&](const Offer& w) { return w.id == id; });
  if (it == o.waiting.end()) return;  // taken over by a newer keyboard
  if (auto kept = then())
    it->ledger = std::move(*kept);
  else
    o.waiting.erase(it);
}

// Touches only the list, not the server. Afterwards, withdrawing an earlier id returns without
// running its callback.
void forget_all() {
  auto& o = offers();
  std::scoped_lock l(o.m);
  o.waiting.clear();
}

}  // namespace handover

}  // namespace mirovane::platform::x11
