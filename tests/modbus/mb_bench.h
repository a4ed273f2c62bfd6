// Test bench for the Modbus subsystem: the project of mb_project.h as a GoogleTest fixture
// (one such test per process; ctest runs each test in its own).
#pragma once

#include <gtest/gtest.h>

#include "mb_project.h"

namespace mbtest {

// The loaded program with the socket layer, the driver and the task threads running.
class running_project : public ::testing::Test {
 protected:
  void start(std::vector<imgb::block> blocks, std::vector<imgb::link> links, uint16_t task_period = 10) {
    const std::string error = project.start(std::move(blocks), std::move(links), task_period);
    ASSERT_EQ(error, "");
  }
  void TearDown() override { project.stop(); }
  // Writes the output `out` of a passive driver block as the program would.
  void drive(uint16_t link_id, value_cell c) {
    fb_link* l = fb_find_link_by_id(link_id);
    ASSERT_NE(l, nullptr);
    fb_write_link(l, &c);
  }
  mb_project project;
};

}  // namespace mbtest
