// The loader on images made by the project-image builder.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/link.h"
#include "engine/loader.h"
#include "test_types.h"
#include "tools/image_builder.h"

namespace {

using namespace engine_test;

imgb::block probe(uint16_t id, uint16_t period = 0, uint8_t task = 0) {
  return imgb::block{probe_code, task, id, period};
}
imgb::block composite(uint16_t id, uint8_t type_id) {
  return imgb::block{composite_code, 0, id, 0, {imgb::u8(type_id)}};
}
imgb::block terminal(uint8_t code, uint16_t id, uint8_t number) {
  return imgb::block{code, 0, id, 0, {imgb::u8(number)}};
}
imgb::link lnk(uint16_t id, uint16_t src, uint8_t out, uint16_t dst, uint8_t in, uint8_t options = 0,
               uint16_t mask = 0) {
  return imgb::link{id, src, out, dst, in, options, mask};
}

// Definition of type 1: input terminal 10, output terminal 11, a link 10.1 -> 11.1 and a
// parameter of terminal 10.
imgb::composite_def passthrough_def() {
  imgb::composite_def d(1);
  d.blocks({terminal(comp_in_code, 10, 1), terminal(comp_out_code, 11, 1)});
  d.links({lnk(100, 10, 1, 11, 1)});
  d.params({imgb::param_uint(200, 10, 1, 3)});
  return d;
}

// What a load built, as text: one line per instance in table order, "id<parent" with the
// parent's id (0 at top level), then the link count and parameter count.
std::string shape() {
  std::string s;
  const fb_instance_table* t = fb_get_instance_capacity();
  for (uint32_t i = 0; i < t->created; ++i) {
    const fb_instance* inst = t->entries[i];
    s += std::to_string(inst->block_id) + "<" + std::to_string(inst->parent ? inst->parent->block_id : 0) +
         " ";
  }
  s += "L" + std::to_string(fb_get_link_table()->capacity) + " P" +
       std::to_string(fb_get_param_table()->capacity);
  return s;
}

struct Case {
  const char* what;
  imgb::image image;
  int8_t result;
  std::string shape;  // when the load succeeds
};

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_types();
    clear_logs();
  }
  void TearDown() override {
    fb_reset_program();
    fb_types_clear();
  }
  int8_t load(const imgb::image& img) {
    std::string error;
    bytes.clear();
    EXPECT_TRUE(img.build(bytes, error)) << error;
    return fb_load_program(bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  std::vector<uint8_t> bytes;
};

imgb::image lib_then(std::vector<imgb::composite_def> lib, std::vector<imgb::block> blocks) {
  imgb::image img;
  img.library(std::move(lib)).blocks(std::move(blocks));
  return img;
}

imgb::image then_lib(std::vector<imgb::block> blocks, std::vector<imgb::composite_def> lib) {
  imgb::image img;
  img.blocks(std::move(blocks)).library(std::move(lib));
  return img;
}

// A chain of definitions: type k holds a composite of type k + 1, the last holds a probe.
imgb::image nesting(unsigned levels) {
  std::vector<imgb::composite_def> lib;
  for (unsigned k = 1; k <= levels; ++k) {
    imgb::composite_def d(static_cast<uint8_t>(k));
    if (k < levels) {
      d.blocks({composite(static_cast<uint16_t>(k + 1), static_cast<uint8_t>(k + 1))});
    } else {
      d.blocks({probe(99)});
    }
    lib.push_back(d);
  }
  return lib_then(lib, {composite(1, 1)});
}

TEST_F(Loader, EdgeCases) {
  imgb::composite_def other(2);
  other.blocks({probe(20)});
  imgb::composite_def second_of_1(1);
  second_of_1.blocks({probe(12)});
  imgb::composite_def only_id(3);

  imgb::image positional;
  imgb::composite_def a(1), b(1);
  a.blocks({probe(21)});
  b.blocks({probe(22)});
  positional.blocks({composite(5, 1)})
      .library({a})
      .blocks({composite(6, 1)})
      .library({b})
      .blocks({composite(7, 1)});

  imgb::image links_first;
  links_first.links({lnk(1, 1, 1, 2, 1)}).params({imgb::param_uint(1, 1, 1, 5)}).blocks({probe(1), probe(2)});

  imgb::image unknown_top;
  unknown_top.raw(0xF8, {1, 2, 3}).blocks({probe(1)});

  imgb::image bad_link_len;
  imgb::link l12 = lnk(1, 1, 1, 2, 1);
  l12.length = 12;
  bad_link_len.blocks({probe(1), probe(2)}).links({l12});

  imgb::image cut_header;
  cut_header.blocks({probe(1)});
  cut_header.records_length = 9 + 3 + 1;  // the blocks record, then one byte of the next header
  cut_header.raw(0xF8, {});

  const Case cases[] = {
      {"library before use", lib_then({passthrough_def()}, {composite(5, 1), probe(1)}), 0,
       "5<0 10<5 11<5 1<0 L1 P1"},
      {"library after use builds the same", then_lib({composite(5, 1), probe(1)}, {passthrough_def()}), 0,
       "5<0 10<5 11<5 1<0 L1 P1"},
      {"missing definition gives no children", lib_then({other}, {composite(5, 1), probe(1)}), 0,
       "5<0 1<0 L0 P0"},
      {"definition of only its id is empty", lib_then({only_id}, {composite(5, 3)}), 0, "5<0 L0 P0"},
      {"every definition of an id expands, in library order",
       lib_then({second_of_1, other, passthrough_def()}, {composite(5, 1)}), 0, "5<0 12<5 10<5 11<5 L1 P1"},
      {"two composites of one type get their own children",
       lib_then({passthrough_def()}, {composite(5, 1), composite(6, 1)}), 0,
       "5<0 10<5 11<5 6<0 10<6 11<6 L2 P2"},
      {"the current library is the last one passed", positional, 0, "5<0 22<5 6<0 21<6 7<0 22<7 L0 P0"},
      {"links before their blocks bind nothing", links_first, 0, "1<0 2<0 L0 P0"},
      {"unknown top-level tag skipped", unknown_top, 0, "1<0 L0 P0"},
      {"wrong link length fails the load", bad_link_len, -1, ""},
      {"records length cutting a header fails", cut_header, -1, ""},
      {"nesting of 16 composites loads", nesting(16), 0, ""},
      {"nesting of 17 composites fails", nesting(17), -1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.image), c.result) << c.what;
    if (c.result == 0 && !c.shape.empty()) {
      EXPECT_EQ(shape(), c.shape) << c.what;
    }
  }
}

TEST_F(Loader, WrongLinkLengthIsRefusedBeforeAnythingIsBuilt) {
  imgb::image img;
  imgb::link l12 = lnk(1, 1, 1, 2, 1);
  l12.length = 12;
  img.blocks({probe(1), probe(2)}).links({l12});
  EXPECT_EQ(load(img), -1);
  EXPECT_EQ(counted(probe_code), 0u);  // the structural check refused it first
  EXPECT_TRUE(create_log().empty());
  ASSERT_NE(fb_load_refusal(), nullptr);
  EXPECT_STREQ(fb_load_refusal()->text, "a link of 12 bytes (11 expected)");
}

// The download's check and the loader agree: what the check accepts loads, what it refuses
// the loader refuses for the same reason. Limits per block: 255 outgoing links, 255 incoming
// links, 255 parameters; entries that name a block missing from their scope do not count
// (the load drops them); each composite is a scope of its own.
TEST_F(Loader, CheckAndLoaderAgreeOnTheLimitsOfOneBlock) {
  auto fan = [](uint32_t n, uint16_t src, uint16_t dst_base, bool distinct_sources) {
    std::vector<imgb::link> v;
    for (uint32_t i = 0; i < n; ++i) {
      const uint16_t s = distinct_sources ? static_cast<uint16_t>(dst_base + i) : src;
      const uint16_t d = distinct_sources ? src : static_cast<uint16_t>(dst_base + i);
      v.push_back(lnk(static_cast<uint16_t>(i + 1), s, 1, d, 1));
    }
    return v;
  };
  auto probes = [](uint16_t first, uint32_t n) {
    std::vector<imgb::block> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(probe(static_cast<uint16_t>(first + i)));
    return v;
  };
  auto out_links = [&](uint32_t n) {
    imgb::image img;
    img.blocks(probes(1, 1)).blocks(probes(100, n)).links(fan(n, 1, 100, false));
    return img;
  };
  auto in_links = [&](uint32_t n) {
    imgb::image img;
    img.blocks(probes(1, 1)).blocks(probes(100, n)).links(fan(n, 1, 100, true));
    return img;
  };
  auto params = [&](uint32_t n) {
    imgb::image img;
    std::vector<imgb::param> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(imgb::param_uint(static_cast<uint16_t>(i + 1), 1, 1, i));
    img.blocks(probes(1, 1)).params(v);
    return img;
  };
  // 300 links from block 1 to block 9, which does not exist: all dropped
  imgb::image dangling;
  dangling.blocks(probes(1, 1)).links(std::vector<imgb::link>(300, lnk(1, 1, 1, 9, 1)));
  // two composites whose definition holds 200 links out of one terminal: 200 per scope
  imgb::composite_def def(1);
  def.blocks({terminal(comp_in_code, 10, 1), terminal(comp_out_code, 11, 1)});
  def.links(std::vector<imgb::link>(200, lnk(100, 10, 1, 11, 1)));
  imgb::composite_def def_over(1);
  def_over.blocks({terminal(comp_in_code, 10, 1), terminal(comp_out_code, 11, 1)});
  def_over.links(std::vector<imgb::link>(256, lnk(100, 10, 1, 11, 1)));
  // The entry at fault is the last link or parameter of its record: `entry` bytes before the
  // end of the image, or (in_library) of the library, which is record 1.
  struct Case {
    const char* what;
    imgb::image img;
    const char* refusal;  // NULL: loads; else the line with %u for the byte
    uint32_t entry;
    bool in_library;
  };
  const Case cases[] = {
      {"255 links on one output", out_links(255), nullptr, 0, false},
      {"256 links on one output", out_links(256),
       "Image refused: record 3 at byte %u: link 256: block 1 has more than 255 outgoing links.\n", 13,
       false},
      {"255 links into one block", in_links(255), nullptr, 0, false},
      {"256 links into one block", in_links(256),
       "Image refused: record 3 at byte %u: link 256: block 1 has more than 255 incoming links.\n", 13,
       false},
      {"255 parameters of one block", params(255), nullptr, 0, false},
      {"256 parameters of one block", params(256),
       "Image refused: record 2 at byte %u: parameter 256: block 1 has more than 255 parameters.\n", 12,
       false},
      {"links to a missing block", dangling, nullptr, 0, false},
      {"200 links in each of two composites", lib_then({def}, {composite(1, 1), composite(2, 1)}), nullptr, 0,
       false},
      {"256 links in a composite", lib_then({def_over}, {composite(1, 1)}),
       "Image refused: record 2 at byte %u: link 100: block 10 has more than 255 outgoing links.\n", 13,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    std::vector<uint8_t> img;
    ASSERT_TRUE(c.img.build(img, error)) << error;
    fb_image_fault why;
    const int8_t checked = fb_check_structure(img.data(), static_cast<uint32_t>(img.size()), &why);
    const int8_t loaded = fb_load_program(img.data(), static_cast<uint32_t>(img.size()));
    EXPECT_EQ(checked, loaded);
    if (c.refusal == nullptr) {
      EXPECT_EQ(loaded, 0) << why.text;
      continue;
    }
    EXPECT_EQ(loaded, -1);
    ASSERT_NE(fb_load_refusal(), nullptr);
    uint32_t end = static_cast<uint32_t>(img.size());
    if (c.in_library) {
      const uint32_t a = img[4] | img[5] << 8 | img[6] << 16 | uint32_t(img[7]) << 24;
      end = 12 + a + 3 + (img[13 + a] | img[14 + a] << 8);
    }
    char want[200], line[200];
    std::snprintf(want, sizeof want, c.refusal, end - c.entry);
    fb_image_fault_line(fb_load_refusal(), line, sizeof line);
    EXPECT_STREQ(line, want);
    EXPECT_STREQ(why.text, fb_load_refusal()->text);
  }
}

// Bytes after the image (12 + A + B) are not part of it: checked and loaded as if absent.
TEST_F(Loader, SpareBytesAfterTheImageAreIgnored) {
  imgb::image img;
  img.blocks({probe(1), probe(2)}).links({lnk(1, 1, 1, 2, 1)});
  std::vector<uint8_t> bytes_with_spare = img.bytes();
  const size_t whole = bytes_with_spare.size();
  bytes_with_spare.insert(bytes_with_spare.end(), {0xF0, 0xFF, 0xFF, 0x00, 0x12});
  EXPECT_EQ(fb_check_structure(bytes_with_spare.data(), static_cast<uint32_t>(bytes_with_spare.size())), 0);
  EXPECT_EQ(fb_load_program(bytes_with_spare.data(), static_cast<uint32_t>(bytes_with_spare.size())), 0);
  EXPECT_EQ(fb_get_instance_capacity()->created, 2u);
  EXPECT_EQ(fb_get_link_table()->capacity, 1);
  bytes_with_spare.resize(whole - 1);  // one byte short of the image is still refused
  EXPECT_EQ(fb_check_structure(bytes_with_spare.data(), static_cast<uint32_t>(bytes_with_spare.size())), -1);
}

TEST_F(Loader, CompositeLinksResolveAmongTheirOwnChildren) {
  ASSERT_EQ(load(lib_then({passthrough_def()}, {composite(5, 1), composite(6, 1)})), 0);
  const fb_instance_table* t = fb_get_instance_capacity();
  for (uint32_t i : {2u, 5u}) {
    fb_instance* out = t->entries[i];
    ASSERT_EQ(out->in_count, 1) << i;
    EXPECT_EQ(out->in_links[0]->source->parent, out->parent) << i;
    EXPECT_EQ(out->in_links[0]->source, t->entries[i - 1]) << i;
  }
  // the parameter of each copy binds to that copy's terminal
  EXPECT_EQ(t->entries[1]->param_count, 1);
  EXPECT_EQ(t->entries[4]->param_count, 1);
  EXPECT_NE(t->entries[1]->params, t->entries[4]->params);
  EXPECT_EQ(fb_find_link_by_id(100), nullptr);
}

TEST_F(Loader, GroupingIsTheInPlaceSwapNotAStableSort) {
  // Table order A (id 1), B (id 2), then destinations C (3) and D (4).
  // Links in image order: L0 B->C, L1 A->C, L2 B->D, L3 A->D.
  imgb::image img;
  img.blocks({probe(1), probe(2), probe(3), probe(4)})
      .links({lnk(10, 2, 1, 3, 1), lnk(11, 1, 1, 3, 2), lnk(12, 2, 2, 4, 1), lnk(13, 1, 2, 4, 2)});
  ASSERT_EQ(load(img), 0);
  const fb_link_table* lt = fb_get_link_table();
  std::vector<uint16_t> order;
  for (uint32_t i = 0; i < lt->capacity; ++i) order.push_back(lt->links[i].cfg.link_id);
  // A takes L1 (swapped with L0) and L3 (swapped with L2): [L1 L3 L2 L0]; a stable sort would
  // give [L1 L3 L0 L2].
  EXPECT_EQ(order, (std::vector<uint16_t>{11, 13, 12, 10}));
  const fb_instance_table* t = fb_get_instance_capacity();
  fb_instance *a = t->entries[0], *b = t->entries[1], *c = t->entries[2], *d = t->entries[3];
  EXPECT_EQ(a->out_count, 2);
  EXPECT_EQ(a->out_links, &lt->links[0]);
  EXPECT_EQ(b->out_count, 2);
  EXPECT_EQ(b->out_links[0].cfg.link_id, 12);
  EXPECT_EQ(b->out_links[1].cfg.link_id, 10);
  // In-links: by source table position, then grouped position.
  ASSERT_EQ(c->in_count, 2);
  EXPECT_EQ(c->in_links[0]->cfg.link_id, 11);
  EXPECT_EQ(c->in_links[1]->cfg.link_id, 10);
  ASSERT_EQ(d->in_count, 2);
  EXPECT_EQ(d->in_links[0]->cfg.link_id, 13);
  EXPECT_EQ(d->in_links[1]->cfg.link_id, 12);
  fb_link** index = fb_get_in_link_index();
  std::vector<uint16_t> in_order;
  for (uint32_t i = 0; i < lt->capacity; ++i) in_order.push_back(index[i]->cfg.link_id);
  EXPECT_EQ(in_order, (std::vector<uint16_t>{11, 10, 13, 12}));
  EXPECT_EQ(fb_find_link_by_id(12), &b->out_links[0]);
  EXPECT_EQ(fb_find_link_by_id(99), nullptr);
}

TEST_F(Loader, SwapOrderWithinOneSourceFollowsThePositions) {
  // One source A (id 1) with four links among B's: B0 A0 B1 A1 A2 B2 in image order.
  imgb::image img;
  img.blocks({probe(1), probe(2), probe(3)})
      .links({lnk(20, 2, 1, 3, 1), lnk(10, 1, 1, 3, 2), lnk(21, 2, 2, 3, 3), lnk(11, 1, 2, 3, 4),
              lnk(12, 1, 3, 3, 5), lnk(22, 2, 3, 3, 6)});
  ASSERT_EQ(load(img), 0);
  const fb_link_table* lt = fb_get_link_table();
  std::vector<uint16_t> order;
  for (uint32_t i = 0; i < lt->capacity; ++i) order.push_back(lt->links[i].cfg.link_id);
  // A: swap(1,0) [A0 B0 B1 A1 A2 B2], swap(3,1) [A0 A1 B1 B0 A2 B2], swap(4,2) [A0 A1 A2 B0 B1 B2]
  EXPECT_EQ(order, (std::vector<uint16_t>{10, 11, 12, 20, 21, 22}));
  // Destination 3's inputs then walk A's links before B's.
  std::vector<uint8_t> inputs;
  const fb_instance* dst = fb_get_instance_capacity()->entries[2];
  for (fb_iter it = fb_in_links_begin(dst); !fb_in_links_end(&it); it = fb_in_links_next(&it)) {
    inputs.push_back(fb_iter_link(it)->cfg.dst_in);
  }
  EXPECT_EQ(inputs, (std::vector<uint8_t>{2, 4, 5, 1, 3, 6}));
}

TEST_F(Loader, IteratorsEndAsDescribed) {
  imgb::image img;
  img.blocks({probe(1), probe(2)})
      .links({lnk(1, 1, 1, 2, 1), lnk(2, 1, 2, 2, 2)})
      .params({imgb::param_uint(1, 2, 1, 5)});
  ASSERT_EQ(load(img), 0);
  const fb_instance_table* t = fb_get_instance_capacity();
  fb_instance *src = t->entries[0], *dst = t->entries[1];
  fb_iter it = fb_in_links_begin(dst);
  it = fb_in_links_next(&it);
  fb_iter past = fb_in_links_next(&it);  // past the end: the pointer stays, the index grows
  EXPECT_EQ(past.ptr, it.ptr);
  EXPECT_EQ(past.index, 2);
  EXPECT_TRUE(fb_in_links_end(&past));
  fb_iter out = fb_out_links_begin(src);
  out = fb_out_links_next(&out);
  fb_iter out_past = fb_out_links_next(&out);
  EXPECT_EQ(out_past.ptr, nullptr);
  EXPECT_EQ(out_past.index, 0);
  fb_iter p = fb_params_begin(dst);
  EXPECT_FALSE(fb_params_end(&p));
  fb_iter p_past = fb_params_next(&p);
  EXPECT_EQ(p_past.ptr, nullptr);
  EXPECT_EQ(fb_in_links_begin(src).ptr, nullptr);
  fb_iter found;
  fb_find_in_link(&found, dst, 2);
  EXPECT_EQ(fb_iter_link(found)->cfg.link_id, 2);
  EXPECT_EQ(found.index, 1);
  fb_find_in_link(&found, dst, 3);
  EXPECT_EQ(found.ptr, nullptr);
  fb_find_param(&found, dst, 1);
  ASSERT_NE(found.ptr, nullptr);
  EXPECT_EQ(fb_param_value(fb_iter_param(found)).value, 5u);
  fb_find_param(&found, dst, 2);
  EXPECT_EQ(found.ptr, nullptr);
}

TEST_F(Loader, InvertedBoolLinkStartsTrue) {
  imgb::image img;
  img.blocks({probe(1), probe(2)}).links({lnk(1, 1, 1, 2, 1, 1, 0)});
  ASSERT_EQ(load(img), 0);
  fb_link* l = fb_find_link_by_id(1);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(fb_link_seen(l).value, 1u);
  EXPECT_TRUE(fb_link_take_changed(l));
  // the source writes false: still true, no change; then true: false
  const value_cell f{vt_bool, 0, 0}, t{vt_bool, 0, 1};
  fb_write_output(l->source, 1, &f);
  EXPECT_EQ(fb_link_seen(l).value, 1u);
  EXPECT_FALSE(fb_link_take_changed(l));
  fb_write_output(l->source, 1, &t);
  EXPECT_EQ(fb_link_seen(l).value, 0u);
  EXPECT_TRUE(fb_link_take_changed(l));
}

TEST_F(Loader, LinkAcceptOfTheDestinationDecides) {
  imgb::image img;
  img.blocks({probe(1), imgb::block{picky_code, 0, 2, 0}})
      .links({lnk(1, 1, 1, 2, 9), lnk(2, 1, 1, 2, 8), lnk(3, 2, 1, 1, 9)});
  ASSERT_EQ(load(img), 0);
  EXPECT_EQ(fb_find_link_by_id(1), nullptr);  // refused by the picky destination
  EXPECT_NE(fb_find_link_by_id(2), nullptr);
  EXPECT_NE(fb_find_link_by_id(3), nullptr);  // the source's type is not asked
  EXPECT_EQ(fb_get_link_table()->capacity, 2);
}

TEST_F(Loader, CountsPastSixteenBitsFail) {
  // 65535 links load; one more fails. Sections hold at most 5041 entries (16-bit length).
  auto with_links = [](uint32_t n) {
    imgb::image img;
    img.blocks({probe(1), probe(2)});
    std::vector<imgb::link> chunk;
    for (uint32_t i = 0; i < n; ++i) {
      chunk.push_back(lnk(static_cast<uint16_t>(i), 1, 1, 2, 1));
      if (chunk.size() == 5000 || i + 1 == n) {
        img.links(chunk);
        chunk.clear();
      }
    }
    return img;
  };
  // 255 links leave one block at most; more make its u8 count wrap: refused.
  EXPECT_EQ(load(with_links(255)), 0);
  EXPECT_EQ(fb_get_instance_capacity()->entries[0]->out_count, 255);
  EXPECT_EQ(load(with_links(256)), -1);
  EXPECT_EQ(load(with_links(65536)), -1);

  // 256 composites of a definition holding 256 one-word blocks: more than 65535 instances.
  imgb::composite_def wide(1);
  std::vector<imgb::block> probes, comps;
  for (uint16_t i = 1; i <= 256; ++i) probes.push_back(terminal(comp_in_code, i, 1));
  for (uint16_t i = 1; i <= 256; ++i) comps.push_back(composite(i, 1));
  wide.blocks(probes);
  EXPECT_EQ(load(lib_then({wide}, comps)), -1);
  comps.resize(250);
  EXPECT_EQ(load(lib_then({wide}, comps)), 0);
  EXPECT_EQ(fb_get_instance_capacity()->created, 250u * 257u);
  // Probes reserve two state words each: 50000 of them need more words than a u16 counts.
  imgb::composite_def two_words(1);
  probes.clear();
  for (uint16_t i = 1; i <= 200; ++i) probes.push_back(probe(i));
  two_words.blocks(probes);
  EXPECT_EQ(load(lib_then({two_words}, comps)), -1);
}

}  // namespace
