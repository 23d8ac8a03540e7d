/*
 * Checks the timeline output: the per-phase JSON object that the page draws, the escaping that
 * keeps data inside the page's script element, and, through the replay binary, that a page is
 * still written when a phase fails and that bad output paths are refused.
 */
#include "tessel_tools/timeline.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support/run_program.hpp"

namespace tessel_tools {
namespace {

using tessel_codegen::exchange::ExchangeActivity;
using tessel_codegen::exchange::ExchangeActivityKind;
using tessel_codegen::exchange::ExchangeItemWidth;
using tessel_codegen::exchange::ExchangeScheduleProblem;
using tessel_codegen::exchange::PhysicalExchangePhase;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The data the page draws: activities as six numbers each, the transfers' endpoints, the chain.
TEST(Timeline, PhaseData) {
  // Transfer 0 goes from tile 0 to tiles 1 and 2 with 50 words; transfer 1 goes from tile 2 to
  // tile 1 with 128 paired words.
  const ExchangeScheduleProblem problem{
      7, {{0, {0x100}, {{1, 0x1000}, {2, 0x1000}}, 50, ExchangeItemWidth::Word32},
          {2, {0x100}, {{1, 0x2000}}, 128, ExchangeItemWidth::Paired64}}};
  PhysicalExchangePhase result;
  result.horizon = 190;
  result.endpoint_lower_bound = 114;
  result.tile_horizons = {60, 190, 70};
  result.activities = {
      {{0, 5, 55, 60, 0x100, 50, 2, ExchangeActivityKind::Send, ExchangeItemWidth::Word32}},
      {{0, 10, 60, 65, 0x1000, 50, 2, ExchangeActivityKind::Receive, ExchangeItemWidth::Word32},
       {1, 70, 134, 190, 0x2000, 128, 1, ExchangeActivityKind::Receive, ExchangeItemWidth::Paired64}},
      {{0, 10, 60, 70, 0x1000, 50, 2, ExchangeActivityKind::Receive, ExchangeItemWidth::Word32},
       {1, 60, 124, 130, 0x100, 128, 1, ExchangeActivityKind::Send, ExchangeItemWidth::Paired64}}};
  // Each activity becomes its tile, its kind (0 send, 1 receive), its transfer and its three
  // numbers, in tile order; dst flattens every destination, and dstStart gives each transfer's
  // offset into dst plus the end, so transfer 1's destinations are dst[2..3).
  EXPECT_EQ(timeline_phase_data(2, 3, problem, result),
            "{\"phase\":7,\"position\":2,\"tiles\":3,\"horizon\":190,\"bound\":114,\"transfers\":2,"
            "\"a\":[0,0,0,5,55,60,1,1,0,10,60,65,1,1,1,70,134,190,2,1,0,10,60,70,2,0,1,60,124,130],"
            "\"src\":[0,2],\"words\":[50,128],\"paired\":[0,1],\"dst\":[1,2,1],\"dstStart\":[0,2,3],"
            "\"chain\":[0,1]}");
}

// Nothing in the data can close the page's script element early.
TEST(Timeline, PageKeepsTheScriptClosedOnlyAtItsEnd) {
  // The snapshot name holds a closing script tag; the page must write it as <\/script> so that
  // exactly one closing tag remains.
  const std::string page = timeline_page("a</script><b>.json", {"{\"phase\":1}"});
  EXPECT_EQ(page.find("a</script>"), std::string::npos);
  EXPECT_NE(page.find("a<\\/script><b>.json"), std::string::npos);
  EXPECT_EQ(page.find("</script>"), page.rfind("</script>"));
  EXPECT_EQ(page.find("http"), std::string::npos) << "the page fetches nothing";
}

TEST(Timeline, EndToEnd) {
  const std::string snapshot = test_support::data_path("keep_going.json");
  const std::string path = test_support::write_temp_file("keep-going.html", "");
  // Phase 2 fails: the page still holds phases 1 and 3, written when the run ends.
  const auto run = test_support::run_replay({snapshot, "--keep-going", "--timeline", path});
  EXPECT_EQ(run.status, 1);
  const std::string page = slurp(path);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  // Phase 3 keeps position 3 even though phase 2 left no data.
  EXPECT_NE(page.find("{\"phase\":1,\"position\":1,\"tiles\":16,"), std::string::npos);
  EXPECT_EQ(page.find("{\"phase\":2,"), std::string::npos);
  EXPECT_NE(page.find("{\"phase\":3,\"position\":3,\"tiles\":16,"), std::string::npos);

  // An output path equal to the input is refused before anything reaches standard output.
  const auto onto_input = test_support::run_replay({snapshot, "--timeline", snapshot});
  EXPECT_EQ(onto_input.status, 1);
  EXPECT_EQ(onto_input.out, "");
  EXPECT_EQ(onto_input.err, "Error: create timeline " + snapshot + "\n\nCaused by:\n    it is the input file " +
                                snapshot + "\n");
  const auto unwritable = test_support::run_replay({snapshot, "--timeline", "/nonexistent/t.html"});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.out, "");
  EXPECT_EQ(unwritable.err,
            "Error: create timeline /nonexistent/t.html\n\nCaused by:\n    No such file or directory\n");
}

}  // namespace
}  // namespace tessel_tools
