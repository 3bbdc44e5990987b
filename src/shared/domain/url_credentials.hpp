#pragma once

// Credentials in addresses: a personal access token is usually written as the
// user of an https address ("https://TOKEN@host/repo.git"), a password after
// the user ("https://user:secret@host/..."), or a token in the query
// ("https://host/repo.git?access_token=..."). None may be stored, committed,
// shown or logged.

#include <string>
#include <string_view>

namespace qv::shared {

// True when the address carries a credential: any user-info in an http or
// https address, a password ("user:secret@") in an address of any scheme, or
// a query parameter named for a secret (access_token, token, password, ...)
// with a value. The user of an ssh address ("ssh://git@host/...") is a name,
// not a secret.
bool url_carries_credentials(std::string_view url);

// The text with every credential of every address in it replaced by "***":
// the whole user-info of http(s) addresses, the password of the others, the
// value of a secret query parameter.
std::string mask_url_credentials(std::string_view text);

// The address without its user-info ("https://user:secret@host/x" gives
// "https://host/x"), as a page address is kept and shown; any other text
// unchanged.
std::string url_without_user_info(std::string_view url);

}  // namespace qv::shared
