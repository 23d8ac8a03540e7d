#pragma once
// The rows a transfer runs on its tiles. Topology builds them (its route builders, defined in
// routes.cpp) from the card's geometry.

#include <array>
#include <cstdint>
#include <vector>

#include "tessel_exchange/words.hpp"

namespace tessel_exchange {

// The rows of one transfer: a sender row and one receiver row per receiver, in receiver order.
struct ExchangeRoute {
  std::vector<ExchangeRow> receiver_rows;
  ExchangeRow sender_row{};
  bool operator==(const ExchangeRoute&) const = default;
};

// A point-to-point route whose receiver row still lacks the sender's physical id (see
// finalize_point_receiver).
struct PointToPointRoute {
  ExchangeRow sender_row{};
  std::uint32_t receiver_patch_index = 0;
  std::array<std::uint32_t, 8> receiver_words{};
  bool operator==(const PointToPointRoute&) const = default;
};

}  // namespace tessel_exchange
