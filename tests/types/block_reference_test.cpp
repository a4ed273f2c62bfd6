// The block reference against what the program really registers and loads: one entry per
// registered type in registration order, the tools' names and layouts from it, structural
// outputs equal to the types' pin filters, the parameters the loader binds, and docs/blocks.md
// equal to the generated text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/instance.h"
#include "engine/link.h"
#include "engine/loader.h"
#include "engine/registry.h"
#include "tools/image_builder.h"
#include "types/block_reference.h"

void fb_register_all_types();

namespace {

std::vector<const fb_type_desc*> registered() {
  std::vector<const fb_type_desc*> out;
  for (fb_iter it = fb_types_begin(); !fb_types_end(&it); it = fb_types_next(&it))
    out.push_back(fb_iter_type(it));
  return out;
}

class BlockReference : public ::testing::Test {
 protected:
  void SetUp() override {
    fb_reset_program();
    fb_types_clear();
    fb_register_all_types();
  }
  void TearDown() override {
    fb_reset_program();
    fb_types_clear();
  }
};

TEST_F(BlockReference, EveryRegisteredTypeHasItsEntryInRegistrationOrder) {
  std::vector<uint8_t> reg, table;
  for (const fb_type_desc* d : registered()) reg.push_back(uint8_t(d->type_code & 0xFF));
  for (const fbref::type_ref& t : fbref::all_types()) table.push_back(t.code);
  EXPECT_EQ(reg, table);
  EXPECT_EQ(reg.size(), 89u);
}

TEST_F(BlockReference, ToolTablesAgreeWithTheRegistryCodeByCode) {
  std::set<uint8_t> reg;
  for (const fb_type_desc* d : registered()) reg.insert(uint8_t(d->type_code & 0xFF));
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const uint8_t c = uint8_t(code);
    std::vector<imgb::layout_field> layout;
    const fbref::type_ref* t = fbref::find_type(c);
    if (!reg.count(c)) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(imgb::type_name(c), nullptr);
      EXPECT_FALSE(imgb::type_layout(c, layout));
      continue;
    }
    ASSERT_NE(t, nullptr);
    ASSERT_NE(imgb::type_name(c), nullptr);
    EXPECT_STREQ(imgb::type_name(c), t->name);
    EXPECT_EQ(imgb::type_code(t->name), code);
    EXPECT_TRUE(imgb::type_layout(c, layout));
    EXPECT_EQ(layout.size(), fbref::data_of(*t).size()) << "a data field of an unknown kind";
  }
}

TEST_F(BlockReference, EntriesAreWellFormed) {
  std::set<std::string> names;
  for (const fbref::type_ref& t : fbref::all_types()) {
    SCOPED_TRACE(t.name);
    EXPECT_TRUE(names.insert(t.name).second) << "a name twice";
    EXPECT_NE(*t.summary, '\0');
    EXPECT_NE(*t.family, '\0');
    // every item of a pin list reads as a pin, and no two pins overlap
    auto count_items = [](const char* s) {
      size_t n = 0, depth = 0;
      bool any = false;
      for (; *s; ++s) {
        depth += *s == '(';
        depth -= *s == ')';
        if (*s == ';' && depth == 0) {
          n += any;
          any = false;
        } else if (*s != ' ') {
          any = true;
        }
      }
      return n + any;
    };
    const auto in = fbref::inputs_of(t), out = fbref::outputs_of(t);
    EXPECT_EQ(in.size(), count_items(t.inputs)) << t.inputs;
    EXPECT_EQ(out.size(), count_items(t.outputs)) << t.outputs;
    for (const auto* pins : {&in, &out}) {
      std::set<int> seen;
      for (const fbref::pin& p : *pins) {
        EXPECT_GE(p.first, 1);
        EXPECT_LE(p.first, p.last);
        for (int k = p.first; k <= p.last; ++k) EXPECT_TRUE(seen.insert(k).second) << "pin " << k << " twice";
        EXPECT_TRUE(std::set<std::string>({"bool", "float", "int", "uint", "any", "T", "-"}).count(p.type))
            << p.type;
      }
    }
  }
}

// A fake instance of each type: the pin filters look at the descriptor only.
TEST_F(BlockReference, StructuralOutputsAreThePinFiltersOfTheTypes) {
  for (const fb_type_desc* d : registered()) {
    const fbref::type_ref* t = fbref::find_type(uint8_t(d->type_code & 0xFF));
    ASSERT_NE(t, nullptr);
    SCOPED_TRACE(t->name);
    alignas(16) unsigned char buf[1024] = {};
    auto* inst = reinterpret_cast<fb_instance*>(buf);
    inst->desc = d;
    std::set<int> structural;
    for (const fbref::pin& p : fbref::outputs_of(*t))
      for (int k = p.first; k <= p.last; ++k)
        if (p.structural) structural.insert(k);
    for (int out = 1; out <= 40; ++out) {
      const bool filtered = d->pin_filter && d->pin_filter(inst, uint8_t(out));
      EXPECT_EQ(filtered, structural.count(out) == 1) << "output " << out;
    }
    // a type that judges its incoming links is a child: its input 1 comes from its parent
    if (d->link_accept) {
      const auto in = fbref::inputs_of(*t);
      ASSERT_FALSE(in.empty());
      EXPECT_TRUE(in[0].first == 1 && in[0].structural);
    }
  }
}

// The parameters a type names are the parameter slots its module reserves for one instance.
TEST_F(BlockReference, ParametersAreTheSlotsTheTypesReserve) {
  for (const fb_type_desc* d : registered()) {
    const uint8_t code = uint8_t(d->type_code & 0xFF);
    const fbref::type_ref* t = fbref::find_type(code);
    ASSERT_NE(t, nullptr);
    SCOPED_TRACE(t->name);
    fb_reset_program();
    d->count(code);
    uint16_t instances = 0, words = 0, params = 0;
    d->alloc(code, &instances, &words, &params);
    EXPECT_EQ(instances, 1u);
    EXPECT_EQ(params, fbref::last_param(*t));
  }
}

// Each type alone in a project (type data zero, texts empty) with a parameter of every number it
// names and a link into every input it names: the loader creates it and binds them all.
TEST_F(BlockReference, ParametersAndInputsAreOnesTheLoaderBinds) {
  constexpr uint16_t block = 2, driver = 3;
  for (const fbref::type_ref& t : fbref::all_types()) {
    if (t.code == 0x67) continue;  // a composite needs a definition of its library
    SCOPED_TRACE(t.name);
    std::vector<imgb::field> data;
    for (const fbref::data_field& f : fbref::data_of(t)) {
      if (f.kind == "u8" || f.kind == "vt") data.push_back(imgb::u8(0));
      if (f.kind == "u16") data.push_back(imgb::u16(0));
      if (f.kind == "u32" || f.kind == "f32") data.push_back(imgb::u32(0));
      if (f.kind == "text") data.push_back(imgb::text(""));
      if (f.kind == "blob16") data.push_back(imgb::u16(0));
    }
    imgb::image img;
    img.blocks({imgb::task_block(1, 100),
                {.type = 0x15, .id = driver},
                {.type = t.code, .id = block, .data = data}});
    std::vector<imgb::link> links;
    for (int in = 1; in <= fbref::last_input(t); ++in)
      links.push_back({.id = uint16_t(in), .src = driver, .src_out = 1, .dst = block, .dst_in = uint8_t(in)});
    img.links(links);
    std::vector<imgb::param> params;
    for (int no = 1; no <= fbref::last_param(t); ++no)
      params.push_back(imgb::param_uint(uint16_t(no), block, uint8_t(no), 0));
    img.params(params);
    std::vector<uint8_t> bytes = img.bytes();
    ASSERT_FALSE(bytes.empty());
    fb_reset_program();
    ASSERT_EQ(fb_load_program(bytes.data(), uint32_t(bytes.size())), 0);
    const fb_instance* inst = fb_find_instance(block, nullptr);
    ASSERT_NE(inst, nullptr);
    for (int no = 1; no <= fbref::last_param(t); ++no)
      EXPECT_NE(fb_param_of(inst, uint8_t(no)), nullptr) << "parameter " << no;
    for (int in = 1; in <= fbref::last_input(t); ++in)
      EXPECT_NE(fb_find_link_by_id(uint16_t(in)), nullptr) << "input " << in;
  }
}

TEST(BlockReferenceDocs, DocsFileIsTheGeneratedReference) {
  const char* src = std::getenv("MORVANE_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream f(std::string(src) + "/docs/blocks.md", std::ios::binary);
  ASSERT_TRUE(f) << "docs/blocks.md is missing: mvimage types --markdown > docs/blocks.md";
  const std::string file{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(file == fbref::markdown())
      << "docs/blocks.md differs from the block reference: mvimage types --markdown > docs/blocks.md";
  for (const fbref::type_ref& t : fbref::all_types())
    EXPECT_NE(file.find(std::string("\n## ") + t.name + "\n"), std::string::npos) << t.name;
}

}  // namespace
