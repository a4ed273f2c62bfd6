// The program image and its loader. The image is outside input (a downloaded or stored file):
// every length in it is checked against its enclosing record and the bytes held. The loader
// runs once on the start-up thread, before any ExSys task; the image must stay in place and
// unchanged in size afterwards (instances, links and parameters point into it).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t fb_image_magic = 0x00FF55A5;
constexpr unsigned fb_image_header_bytes = 12;  // u32 magic, u32 info length A, u32 records length B
constexpr unsigned fb_composite_max_depth = 16;

enum fb_image_tag : uint8_t {
  img_blocks = 0xF0,
  img_block = 0xF1,
  img_links = 0xF2,
  img_link = 0xF3,
  img_params = 0xF4,
  img_param = 0xF5,
  img_composite_lib = 0xF6,
  img_composite_def = 0xF7,
};

// 0 when image is not NULL, at least the header is held, the magic matches and B is not 0;
// 0xFF otherwise.
uint8_t fb_check_image(const uint8_t* image, uint32_t held);
// 12 + A + B of a header (12 bytes), in 64 bits.
uint64_t fb_image_total(const uint8_t* header);

// The project's target from program_info: 1 present (number and zero-terminated text set),
// 0 absent, -1 malformed (the fields run past the info or the text has no terminator).
int fb_read_target(const uint8_t* image, uint32_t size, uint32_t* number, const char** text);

// Why an image was refused: the top-level record (counted from 1; 0 for the header), the byte
// offset in the image of the entry at fault, and what is wrong with it.
struct fb_image_fault {
  uint32_t record = 0;
  uint32_t offset = 0;
  char text[120] = {};
};

// The structure of an image without building anything: the header, its size against the bytes
// held (bytes after 12 + A + B are allowed and not looked at), the walk of every record as a
// load makes it (nesting, lengths, entry sizes), and the limits of a load: at most 255
// outgoing links, 255 incoming links and 255 parameters per block (counting every entry that
// names two blocks that exist in its scope at that point), at most 65535 blocks, links and
// parameters in the program. 0 when a load would not refuse the image for its structure; -1
// otherwise, with the reason in *why (may be NULL). The download and the loader both use it.
int8_t fb_check_structure(const uint8_t* image, uint32_t size, fb_image_fault* why = nullptr);
// The reason as one log line ("Image refused: record 3 at byte 210: ...\n"); snprintf's result.
int fb_image_fault_line(const fb_image_fault* why, char* out, size_t size);

// Builds the program: the structural check, count pass, tables, create pass, link and
// parameter binding. 0 when built, -1 otherwise. Any program loaded before is reset first.
int8_t fb_load_program(uint8_t* image, uint32_t size);
// Why the last fb_load_program refused its image for its structure; NULL when it did not.
const fb_image_fault* fb_load_refusal();
// The image the program was built from (NULL before a load).
uint8_t* fb_program_image(uint32_t* size);

bool fb_is_composite(uint8_t type_code);
uint8_t fb_composite_type_id(const uint8_t* block_record);  // byte 6
