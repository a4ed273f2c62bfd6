// The builder's warnings: what a project description may say that builds into a well-formed image
// and yet does not run as written (a link or parameter to a block that does not exist, a pin the
// type does not have, two blocks with one id, no system block). Each warning names the member of
// the description as the JSON form writes it (`links[4]: block 17 does not exist`).
#include <map>
#include <string>

#include "tools/image_builder.h"
#include "types/block_reference.h"

namespace imgb {
namespace {

constexpr uint8_t system_code = 0x64;
constexpr uint8_t composite_code = 0x67;

struct placed {
  std::string path;
  uint8_t type;
  size_t record;  // index of its record in the scope's list
};

// Whether a record list reads as the short form (composites, blocks, links, params, each at
// most once, in that order): its members are then named blocks[2], else records[1].blocks[2].
bool short_form(const record_list& l) {
  int last = -1;
  for (const record& r : l.records) {
    int rank = -1;
    switch (r.kind) {
      case record_kind::library: rank = 0; break;
      case record_kind::blocks: rank = 1; break;
      case record_kind::links: rank = 2; break;
      case record_kind::params: rank = 3; break;
      case record_kind::raw: return false;
    }
    if (rank <= last) return false;
    last = rank;
  }
  return true;
}

std::string pins_text(const char* what, uint8_t last) {
  if (last == 0) return std::string("no ") + what + "s";
  if (last == 1) return std::string(what) + " 1";
  return std::string(what) + "s 1-" + std::to_string(last);
}

class checker {
 public:
  explicit checker(std::vector<std::string>& out) : out_(out) {}

  void scope(const record_list& l, const std::string& prefix, const std::vector<uint8_t>& library_ids) {
    const bool shortf = short_form(l);
    auto member = [&](size_t r, const char* key) {
      std::string p = prefix;
      if (!shortf) p += (p.empty() ? "" : ".") + std::string("records[") + std::to_string(r) + "]";
      return p + (p.empty() ? "" : ".") + key;
    };
    // Every block of the scope by id, the first of each id (the one links bind to).
    std::map<uint16_t, placed> first;
    for (size_t r = 0; r < l.records.size(); ++r) {
      if (l.records[r].kind != record_kind::blocks) continue;
      const auto& bs = l.records[r].blocks;
      for (size_t i = 0; i < bs.size(); ++i) {
        const std::string path = member(r, "blocks") + "[" + std::to_string(i) + "]";
        const block& b = bs[i];
        const fbref::type_ref* t = fbref::find_type(b.type);
        if (!t) {
          warn(path + ": type " + std::to_string(b.type) +
               " is not a block type of this runtime (the loader skips it)");
          continue;
        }
        auto [it, fresh] = first.emplace(b.id, placed{path, b.type, r});
        if (!fresh)
          warn(path + ": id " + std::to_string(b.id) + " is taken by " + it->second.path +
               " (links and parameters bind to that one)");
      }
    }
    std::vector<uint8_t> defined = library_ids;  // composite type ids of the libraries so far
    for (size_t r = 0; r < l.records.size(); ++r) {
      const record& rec = l.records[r];
      for (size_t i = 0; i < rec.blocks.size() && rec.kind == record_kind::blocks; ++i) {
        const block& b = rec.blocks[i];
        if (b.type != composite_code || b.data.empty() || b.data[0].kind != field_kind::u8) continue;
        bool known = false;
        for (uint8_t id : defined) known |= id == b.data[0].number;
        if (!known)
          warn(member(r, "blocks") + "[" + std::to_string(i) + "]: no composite definition of type id " +
               std::to_string(b.data[0].number) + " comes before it");
      }
      if (rec.kind == record_kind::library) {
        for (size_t k = 0; k < rec.defs.size(); ++k) {
          defined.push_back(rec.defs[k].type_id);
          scope(rec.defs[k], member(r, "composites") + "[" + std::to_string(k) + "]", defined);
        }
      }
      for (size_t i = 0; i < rec.links.size() && rec.kind == record_kind::links; ++i) {
        const link& lk = rec.links[i];
        const std::string path = member(r, "links") + "[" + std::to_string(i) + "]";
        const placed* src = bound(first, lk.src, r, path);
        const placed* dst = bound(first, lk.dst, r, path);
        if (src) pin(path, *src, lk.src_out, false);
        if (dst) pin(path, *dst, lk.dst_in, true);
      }
      for (size_t i = 0; i < rec.params.size() && rec.kind == record_kind::params; ++i) {
        const param& p = rec.params[i];
        const std::string path = member(r, "params") + "[" + std::to_string(i) + "]";
        const placed* b = bound(first, p.block, r, path);
        if (!b) continue;
        const fbref::type_ref* t = fbref::find_type(b->type);
        const uint8_t last = fbref::last_param(*t);
        if (p.no == 0 || p.no > last)
          warn(path + ": " + t->name + " has " + pins_text("parameter", last) + ", not " +
               std::to_string(p.no));
      }
    }
  }

  void top(const record_list& l) {
    scope(l, "", {});
    size_t systems = 0;
    for (const record& r : l.records)
      for (const block& b : r.blocks) systems += r.kind == record_kind::blocks && b.type == system_code;
    if (systems == 0) warn("blocks: no fb_system block (the runtime does not start a project without one)");
    if (systems > 1)
      warn("blocks: " + std::to_string(systems) + " fb_system blocks (a project has exactly one)");
  }

 private:
  // The block a link or parameter of record r binds to: created in an earlier record.
  const placed* bound(const std::map<uint16_t, placed>& first, uint16_t id, size_t r,
                      const std::string& path) {
    auto it = first.find(id);
    if (it == first.end()) {
      warn(path + ": block " + std::to_string(id) + " does not exist");
      return nullptr;
    }
    if (it->second.record >= r) {
      warn(path + ": block " + std::to_string(id) + " comes after it (" + it->second.path +
           "; links and parameters bind only to blocks before them)");
      return nullptr;
    }
    return &it->second;
  }

  void pin(const std::string& path, const placed& b, uint8_t no, bool input) {
    const fbref::type_ref* t = fbref::find_type(b.type);
    const uint8_t last = input ? fbref::last_input(*t) : fbref::last_output(*t);
    if (no >= 1 && no <= last) return;
    warn(path + ": " + t->name + " has " + pins_text(input ? "input" : "output", last) + ", not " +
         std::to_string(no));
  }

  void warn(const std::string& s) { out_.push_back(s); }

  std::vector<std::string>& out_;
};

}  // namespace

std::vector<std::string> check(const image& img) {
  std::vector<std::string> out;
  checker c(out);
  c.top(img);
  return out;
}

}  // namespace imgb
