// Thrown by value when a typed read finds another type keyword at the cursor.
#pragma once

#include <string>
#include <utility>

class OKR_IllegalParameterException {
  public:
    OKR_IllegalParameterException(std::u16string expected, std::u16string parsed)
        : expected_(std::move(expected)), parsed_(std::move(parsed)) {}

    const std::u16string& getExpected() const { return expected_; }  // the keyword asked for, e.g. ":int"
    const std::u16string& getParsed() const { return parsed_; }      // what stood at the cursor instead

  private:
    std::u16string expected_;
    std::u16string parsed_;
};
