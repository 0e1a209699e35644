// The suite-wide check that no identifier of the appliance reached the vendor in a masked
// archive: its host name, its users' names, its interfaces' addresses and MAC addresses, and the
// form's account and e-mail address, looked for in every file the vendor received in such an
// archive (the user's own attached file aside, which goes as it is). A search of its own, plain
// and slow, so that it does not share a fault with the module's last check.
#pragma once

#include <string>

// What was found: one line per file and identifier ("REQUEST FILE: KIND TEXT"), "" for none.
// data_dir: the vendor's data folder; root: the appliance's root as this process sees it ("" when
// it runs inside the appliance).
std::string identifiers_sent(const std::string& data_dir, const std::string& root);

// Fails the running test when identifiers_sent finds any.
void expect_no_identifiers_sent(const std::string& data_dir, const std::string& root);
