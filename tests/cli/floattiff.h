// The program's float TIFFs read back by a reader it did not write:
// Debian's tifffile, through /usr/bin/python3 and tests/analysis/readback.py
// (GATECAM_ANALYSIS_READBACK names it).
#pragma once

#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// A 512 × 128 page of floats read back by tifffile (Debian's, through
// /usr/bin/python3), and its description.
struct FloatImage {
    std::vector<float> values;
    std::string dtype, description;
};

inline FloatImage readBack(const std::string &tiff, const std::string &scratch)
{
    const std::string command = "/usr/bin/python3 '" GATECAM_ANALYSIS_READBACK "' tiff '" + tiff + "' '" +
                                scratch + "'";
    FloatImage image;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << command;
        return image;
    }
    std::ifstream facts(scratch + ".txt");
    for (std::string line; std::getline(facts, line);) {
        const size_t tab = line.find('\t');
        const std::string name = line.substr(0, tab), value = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (name == "dtype") {
            image.dtype = value;
        } else if (name == "description") {
            image.description = value;
        } else if (name == "shape") {
            EXPECT_EQ(value, "128\t512") << tiff;
        }
    }
    const std::string bytes = fileBytes(scratch + ".values");
    image.values.resize(bytes.size() / sizeof(float));
    std::memcpy(image.values.data(), bytes.data(), image.values.size() * sizeof(float));
    return image;
}
