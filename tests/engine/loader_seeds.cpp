/*
 * Builds named program images in memory with the image builder and returns them as pairs of name
 * and bytes. One set is made of the test block types, the other of the codes in library_codes,
 * which is_library_code also searches. Each image is described block by block, link by link, and
 * turned into bytes before its builder goes out of scope, so the results stand alone.
 */
#include "loader_seeds.h"

#include "test_types.h"
#include "tools/image_builder.h"

namespace engine_test {

std::vector<std::pair<std::string, std::vector<uint8_t>>> loader_seed_images() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  auto blk = [](uint8_t code, uint16_t id, std::vector<imgb::field> data = {}) {
    return imgb::block{code, 0, id, 10, std::move(data)};
  };
  {
    imgb::image img;
    img.target = imgb::target_info{};
    // Link 1 alone carries options (1) and a mask (0x2); the others leave them at their defaults.
    // The parameters cover a float, an int and a value of type any.
    img.blocks({blk(probe_code, 1), blk(probe_code, 2), blk(cfg_probe_code, 3, {imgb::u8(1)}),
                blk(picky_code, 4), blk(parent_code, 5),
                blk(text_probe_code, 6, {imgb::text("name"), imgb::u8(3)})})
        .links({{1, 1, 1, 2, 1, 1, 0x2}, {2, 2, 1, 3, 1}, {3, 1, 2, 4, 9}, {4, 5, 1, 1, 1}, {5, 3, 1, 4, 2}})
        .params({imgb::param_float(1, 3, 1, 2.5f), imgb::param_int(2, 2, 2, -4), {3, 1, 1, imgb::vt_any, 0}});
    out.emplace_back("links_params", img.bytes());
  }
  {
    // Definition 1 contains a composite of definition 2, so block 5 below expands two levels deep
    // and block 6 one. Ids 10 and 12 occur in both definitions, since ids need to be unique only
    // within one.
    imgb::composite_def inner(2), outer(1);
    inner.blocks(
        {blk(comp_in_code, 10, {imgb::u8(1)}), blk(probe_code, 11), blk(comp_out_code, 12, {imgb::u8(1)})});
    inner.links({{20, 10, 1, 11, 1}, {21, 11, 1, 12, 1}});
    inner.params({imgb::param_uint(30, 11, 1, 9)});
    outer.blocks({blk(comp_in_code, 10, {imgb::u8(1)}), blk(composite_code, 13, {imgb::u8(2)}),
                  blk(comp_out_code, 12, {imgb::u8(1)})});
    outer.links({{22, 10, 1, 13, 1}, {23, 13, 1, 12, 1}});
    imgb::image img;
    // The library lists the outer definition first, so its reference to definition 2 points
    // forward to one that comes later.
    img.blocks(
           {blk(probe_code, 1), blk(composite_code, 5, {imgb::u8(1)}), blk(composite_code, 6, {imgb::u8(2)})})
        .links({{1, 1, 1, 5, 1}, {2, 5, 1, 6, 1}})
        .library({outer, inner});
    out.emplace_back("nested_composites", img.bytes());
  }
  return out;
}

}  // namespace engine_test

namespace engine_test {

namespace {
// The position of a code decides its block id and image: index 11 becomes id 12 in library_1. The
// loops below read exactly 4 x 11 entries, so the table and those bounds must change together.
const uint8_t library_codes[] = {0x05, 0x04, 0x06, 0x07, 0x28, 0x25, 0x14, 0x2a, 0x0c, 0x0d, 0x2c,
                                 0x10, 0x1e, 0x11, 0x0f, 0x0e, 0x09, 0x29, 0x17, 0x22, 0x0b, 0x15,
                                 0x23, 0x24, 0x31, 0x26, 0x1c, 0x19, 0x2f, 0x2d, 0x2e, 0x0a, 0x16,
                                 0x08, 0x27, 0x1f, 0x20, 0x21, 0x1d, 0x30, 0x2b, 0x1a, 0x18, 0x1b};
}  // namespace

bool is_library_code(uint8_t code) {
  for (uint8_t c : library_codes) {
    if (c == code) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> program_seed_images() {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
  // Every library type once (ids 1..44, each with 64 bytes of type data: a working-type byte,
  // the group number, zeros; enough for the longest layout), fed from a passive
  // block (id 100) on inputs 1 to 3, with parameters 1 and 2.
  for (unsigned group = 0; group < 4; ++group) {
    imgb::image img;
    std::vector<imgb::block> blocks{imgb::block{0x15, 0, 100, 0}};
    std::vector<imgb::link> links;
    std::vector<imgb::param> params;
    uint16_t link_id = 1, param_id = 1;
    // Group 1 covers indexes 11 to 21, giving ids 12 to 22. These stay below 100, the id of the
    // feeding block.
    for (unsigned i = group * 11; i < group * 11 + 11; ++i) {
      const uint16_t id = static_cast<uint16_t>(i + 1);
      std::vector<uint8_t> data(64, 0);
      data[0] = 1;
      data[1] = static_cast<uint8_t>(group);
      blocks.push_back(imgb::block{library_codes[i], 0, id, 100, {imgb::raw(data)}});
      for (uint8_t in = 1; in <= 3; ++in) links.push_back(imgb::link{link_id++, 100, in, id, in});
      // Output 1 of each block returns to input 1 of block 100, so the image contains loops. With
      // the three inputs that makes four links per block, 44 per image.
      links.push_back(imgb::link{link_id++, id, 1, 100, 1});
      params.push_back(imgb::param_float(param_id++, id, 1, 1.5f));
      params.push_back(imgb::param_int(param_id++, id, 2, 3));
    }
    img.blocks(blocks).links(links).params(params);
    out.emplace_back("library_" + std::to_string(group), img.bytes());
  }
  {
    // A composite of a summing block between an input and an output terminal, used twice, and
    // a cycle-time block; the passive block feeds the composites.
    imgb::composite_def def(3);
    // Terminals 10 and 11 feed inputs 1 and 2 of block 12, whose output leaves through terminal
    // 13.
    def.blocks({imgb::block{0x65, 0, 10, 0, {imgb::u8(1)}}, imgb::block{0x65, 0, 11, 0, {imgb::u8(2)}},
                imgb::block{0x05, 0, 12, 0, {imgb::u8(1)}}, imgb::block{0x66, 0, 13, 0, {imgb::u8(1)}}});
    def.links({{1, 10, 1, 12, 1}, {2, 11, 1, 12, 2}, {3, 12, 1, 13, 1}});
    imgb::image img;
    // Blocks 2 and 3 share definition 3. Composite 2 feeds input 1 of composite 3, and block 4
    // feeds its input 2.
    img.blocks({imgb::block{0x15, 0, 1, 0}, imgb::block{0x67, 0, 2, 100, {imgb::u8(3)}},
                imgb::block{0x67, 0, 3, 100, {imgb::u8(3)}}, imgb::block{0x79, 0, 4, 0}})
        .links({{1, 1, 1, 2, 1}, {2, 1, 2, 2, 2}, {3, 2, 1, 3, 1}, {4, 4, 1, 3, 2}})
        .library({def});
    out.emplace_back("composites", img.bytes());
  }
  return out;
}

}  // namespace engine_test
