// Vendor pages: the sandbox's plain stand-ins for the vendor web pages the program opens in the
// user's browser (account profile, the login question, FAQ, terms, privacy, Discord and an invoice
// view) and the landing page the automation's browser starts on, so that every link of the
// program lands somewhere on one machine.
//
// Static HTML; the invoice page shows the invoice id it was asked for, escaped. Thread-safe.
#pragma once

#include <string>

#include "loopback_http_server.h"

namespace orvanta::sandbox {

// Adds GET routes for /accounts/profile/, /about/betfair/, /about/faq/, /terms/, /privacy/,
// /discord/, /landing/ and /payment/invoices/view/ (query invoice_id). Call before the server
// listens.
void add_vendor_pages(LoopbackHttpServer& server);

// `text` with &, <, >, " and ' written as HTML entities.
std::string html_escape(const std::string& text);

}  // namespace orvanta::sandbox
