// The card families of the simulated board, as one table of data (identity, ATQA, SAK per
// cascade level, UID length, ATS, memory); the models that give them behaviour are in their own
// files (mifare_classic_card, ultralight_card and the ISO/IEC 14443-4 cards).
#pragma once

#include "sim/cards/iso14443a_card.h"

#include <string>
#include <vector>

// Every family, in table order.
const std::vector<CardFamily> &card_families();

// The family of `kind` ("classic-1k", "ultralight", "desfire-ev1", ...), or null.
const CardFamily *card_family(const std::string &kind);
