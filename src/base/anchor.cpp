// Gives every layer's library at least one translation unit, so a layer can be configured before it has code.
namespace qvlf::detail { [[maybe_unused]] static int anchor = 0; }
