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
    img.blocks({blk(probe_code, 1), blk(probe_code, 2), blk(cfg_probe_code, 3, {imgb::u8(1)}), blk(picky_code, 4),
                blk(parent_code, 5), blk(text_probe_code, 6, {imgb::text("name"), imgb::u8(3)})})
        .links({{1, 1, 1, 2, 1, 1, 0x2}, {2, 2, 1, 3, 1}, {3, 1, 2, 4, 9}, {4, 5, 1, 1, 1}, {5, 3, 1, 4, 2}})
        .params({imgb::param_float(1, 3, 1, 2.5f), imgb::param_int(2, 2, 2, -4), {3, 1, 1, imgb::vt_any, 0}});
    out.emplace_back("links_params", img.bytes());
  }
  {
    imgb::composite_def inner(2), outer(1);
    inner.blocks({blk(comp_in_code, 10, {imgb::u8(1)}), blk(probe_code, 11), blk(comp_out_code, 12, {imgb::u8(1)})});
    inner.links({{20, 10, 1, 11, 1}, {21, 11, 1, 12, 1}});
    inner.params({imgb::param_uint(30, 11, 1, 9)});
    outer.blocks({blk(comp_in_code, 10, {imgb::u8(1)}), blk(composite_code, 13, {imgb::u8(2)}),
                  blk(comp_out_code, 12, {imgb::u8(1)})});
    outer.links({{22, 10, 1, 13, 1}, {23, 13, 1, 12, 1}});
    imgb::image img;
    img.blocks({blk(probe_code, 1), blk(composite_code, 5, {imgb::u8(1)}), blk(composite_code, 6, {imgb::u8(2)})})
        .links({{1, 1, 1, 5, 1}, {2, 5, 1, 6, 1}})
        .library({outer, inner});
    out.emplace_back("nested_composites", img.bytes());
  }
  return out;
}

}  // namespace engine_test
