// The sandbox bookmaker site's style sheet and race page script, compiled in from
// sandbox/bookmaker_pages/ so that the site needs no files at run time. Constant data.
#pragma once

namespace orvanta::sandbox {

extern const char kBookmakerSiteCss[];
extern const char kBookmakerRaceJs[];

}  // namespace orvanta::sandbox
