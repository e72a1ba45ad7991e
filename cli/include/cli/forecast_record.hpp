// The record written beside a forecast file of a shape chosen on the command line
// (FORECASTS.forecast.json): what the file holds, so that a tool reading it with
// another series count or horizon refuses it instead of scoring values cut at the
// wrong places.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace morv {

inline constexpr std::string_view RECORD_SUFFIX = ".forecast.json";

struct ForecastRecord {
    std::string_view program;
    std::string_view network;       // --data's name or --params' path
    std::uint64_t members = 1;      // the network's members, whose forecasts are combined
    std::string_view windows_file;  // --windows as given
    std::uint64_t windows = 0;
    std::uint64_t vars = 0;
    std::uint64_t horizon = 0;
};

// The record's JSON text for these forecasts: the fields above, the file's byte
// count and the CRC-32 of its bytes (zlib's), by which a record is known to
// belong to the file beside it.
std::string forecast_record_json(const ForecastRecord& record, std::span<const float> forecasts);

// CRC-32 as zlib computes it (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view bytes);

}  // namespace morv
