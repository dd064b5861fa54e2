#pragma once
// The fixed constants of pairing: the key-derivation labels of the exchange, the phrase label
// and the phrase word list. Host and client must hold exactly these bytes in this order; a
// change breaks pairing between builds, and the golden vectors in the tests guard them.
#include <array>
#include <cstdint>
#include <string_view>

namespace nimbrel::protocol::pairing_labels {

// HMAC key that turns the phrase into the HKDF salt (15 ASCII bytes).
inline constexpr std::string_view kSaltLabel = "nimbrel-pair-v1";
// Appended to the transcript to form the HKDF info (4 ASCII bytes).
inline constexpr std::string_view kInfoLabel = "npk1";
// First byte of the input of the client's and of the host's MAC.
inline constexpr std::uint8_t kClientMacLabel = 'C';
inline constexpr std::uint8_t kHostMacLabel = 'H';
// Hashed after the public key to pick the phrase words (10 ASCII bytes).
inline constexpr std::string_view kPhraseLabel = "nim-phrase";

static_assert(kSaltLabel.size() == 15);
static_assert(kInfoLabel.size() == 4);
static_assert(kClientMacLabel != kHostMacLabel);
static_assert(kPhraseLabel.size() == 10);

// 256 distinct English words of 3 to 5 lower-case letters, chosen to be read aloud without
// doubt: no two sound alike (no homophones, also none across non-rhotic accents), none is a
// heteronym. A digest byte selects the word at its index.
inline constexpr std::array<std::string_view, 256> kWords = {
    "acorn", "actor", "agent", "alarm", "album", "alert", "alpha", "amber", "ankle", "apple",
    "apron", "arena", "arrow", "atlas", "attic", "audio", "award", "bacon", "badge", "bagel",
    "baker", "banjo", "barn",  "basil", "beard", "bench", "bike",  "bison", "blade", "blank",
    "blaze", "block", "bloom", "boat",  "bonus", "boots", "brain", "brick", "bride", "brook",
    "broom", "brush", "cabin", "cable", "camel", "canal", "candy", "canoe", "cargo", "chalk",
    "charm", "chart", "chess", "chick", "chief", "cliff", "clock", "cloud", "clown", "coach",
    "coast", "cobra", "comet", "couch", "crab",  "crane", "crown", "cube",  "cycle", "daisy",
    "dance", "delta", "desk",  "dock",  "donut", "dream", "drum",  "duck",  "eagle", "earth",
    "elbow", "farm",  "feast", "fence", "field", "fig",   "film",  "flag",  "flame", "flask",
    "fleet", "flint", "flute", "foam",  "fork",  "fox",   "frog",  "frost", "fruit", "gecko",
    "ghost", "giant", "glass", "globe", "glove", "goat",  "gold",  "grape", "grass", "guide",
    "harp",  "hazel", "hedge", "hero",  "hill",  "honey", "hotel", "house", "igloo", "image",
    "inch",  "index", "iron",  "ivory", "jade",  "jelly", "joke",  "judge", "juice", "kayak",
    "kite",  "kiwi",  "koala", "label", "lake",  "lamp",  "laser", "lava",  "lemon", "lily",
    "lime",  "lion",  "lotus", "lucky", "lunar", "lunch", "magic", "mango", "maple", "melon",
    "mint",  "model", "motor", "mouse", "movie", "music", "nest",  "north", "nurse", "oasis",
    "ocean", "olive", "onion", "opera", "orbit", "otter", "owl",   "paint", "paper", "party",
    "peach", "piano", "pilot", "pixel", "pizza", "plant", "pond",  "pony",  "puppy", "queen",
    "quest", "quilt", "radar", "radio", "raft",  "ranch", "raven", "razor", "rhino", "ridge",
    "river", "robin", "robot", "rock",  "royal", "ruby",  "rugby", "ruler", "salad", "salsa",
    "scarf", "scout", "shark", "sheep", "shelf", "shell", "shirt", "silk",  "skate", "skunk",
    "slate", "sloth", "smile", "snack", "snail", "snake", "sofa",  "solar", "spark", "spice",
    "spoon", "sport", "squid", "stamp", "star",  "steam", "stone", "stork", "storm", "stove",
    "straw", "sugar", "swamp", "swan",  "table", "taco",  "tango", "tiger", "toast", "token",
    "torch", "tower", "track", "train", "tulip", "uncle", "video", "wagon", "waltz", "water",
    "wheat", "yacht", "yeast", "zebra", "zinc",  "zone"};

}  // namespace nimbrel::protocol::pairing_labels
