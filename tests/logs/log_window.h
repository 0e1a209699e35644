// The system log lines a piece of test code causes, read back from the appliance's log.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frame/log.h"
#include "tests/support/appliance_env.h"
#include "tests/support/test_text.h"

// The message texts of the lines logged between construction and lines(), with the line
// number of a "main:" position and the random part of a staging or archive folder's name
// masked ("main:N ", "SupportFormArchive<pid>-XXXXXX") so that whole lines can be compared.
class LogWindow {
 public:
  LogWindow() : start_(system_log().size()) {}

  std::vector<std::string> lines() const {
    // A mark logged now arrives after every line logged before it.
    static int marks = 0;
    const std::string mark = "log window mark " + std::to_string(++marks);
    sf_syslog("%s", mark.c_str());
    EXPECT_TRUE(wait_for_log(mark)) << mark;
    static const std::regex position("^main:[0-9]+ ");
    static const std::regex folder("(SupportForm(Attach|Archive)[0-9]+-)[A-Za-z0-9]{6}");
    std::vector<std::string> texts;
    std::istringstream log(system_log().substr(start_));
    for (std::string line; std::getline(log, line);) {
      std::string::size_type ident_end = line.find(": ");
      std::string text = ident_end == std::string::npos ? line : line.substr(ident_end + 2);
      if (text == mark) break;
      text = std::regex_replace(text, position, "main:N ");
      texts.push_back(std::regex_replace(text, folder, "$1XXXXXX"));
    }
    return texts;
  }

 private:
  std::string::size_type start_;
};

