/*
 * Converts the C++ counts and error sums into the dicts that Python receives. Both functions
 * create Python objects, so the caller must hold the interpreter lock.
 */
#include "result_dicts.hpp"

#include <cmath>
#include <limits>

namespace py = pybind11;

namespace tavok::tools {

namespace {

// 10 log10(255^2 / mse); an exact match has no error and an infinite ratio.
double peakSignalToNoise(double meanSquaredError) {
    // Tested first because the division below would have a zero divisor.
    if (meanSquaredError == 0.0) return std::numeric_limits<double>::infinity();
    // For a mean of 65.025 the ratio is 65025 / 65.025 = 1000, which gives 30 dB.
    return 10.0 * std::log10(255.0 * 255.0 / meanSquaredError);
}

}  // namespace

py::dict statisticsDict(const TreeStatistics& statistics) {
    py::dict nodes;
    nodes["internal"] = statistics.internalNodes;
    nodes["constant"] = statistics.constantNodes;
    nodes["pixel"] = statistics.pixelNodes;
    nodes["empty"] = statistics.emptyNodes;
    py::dict bytes;
    bytes["constant"] = statistics.constantBytes;
    bytes["pixel"] = statistics.pixelBytes;
    py::dict result;
    result["resolution"] = statistics.resolution;
    result["channels"] = statistics.channels;
    result["pixels_per_block"] = statistics.pixelsPerBlock;
    result["blocks_per_block"] = statistics.blocksPerBlock;
    result["depth"] = statistics.depth;
    result["file_bytes"] = statistics.fileBytes;
    result["nodes"] = nodes;
    result["bytes"] = bytes;
    return result;
}

// The sums stay exact integers, and only the means are floating point. pixels must be above 0 and
// sums not empty, or the divisions give no usable mean.
py::dict errorDict(const std::vector<std::uint64_t>& sums, std::uint64_t pixels) {
    py::list perChannel;
    py::list meanPerChannel;
    py::list psnrPerChannel;
    std::uint64_t total = 0;
    for (const std::uint64_t sum : sums) {
        total += sum;
        const double mean = static_cast<double>(sum) / static_cast<double>(pixels);
        perChannel.append(sum);
        meanPerChannel.append(mean);
        psnrPerChannel.append(peakSignalToNoise(mean));
    }
    // Averages over every sample: sums of 30, 60 and 90 over 10 pixels give 180 / 30 = 6. The
    // total ratio is taken from this mean, not from the average of the channels' decibels.
    const double meanTotal = static_cast<double>(total) / static_cast<double>(pixels * sums.size());
    py::dict result;
    result["sse"] = perChannel;
    result["sse_total"] = total;
    result["pixels"] = pixels;
    result["mse"] = meanPerChannel;
    result["mse_total"] = meanTotal;
    result["psnr"] = psnrPerChannel;
    result["psnr_total"] = peakSignalToNoise(meanTotal);
    return result;
}

}  // namespace tavok::tools
