// The diagnostic hook. Standard output carries the CGI response and standard error only
// configuration diagnostics, so a trace is never written anywhere.
#pragma once

namespace vorlan {

int trace(const char* message);

} // namespace vorlan
