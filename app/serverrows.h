#pragma once

#include "servercatalogue.h"

#include <QString>

class QTreeWidgetItem;

// How a catalogue record becomes rows of the server tree: the one rule for
// a whole rebuild and for the rows that one result changes.
QTreeWidgetItem* makeCountryRow(const ServerCatalogue::Record& first);
// The code and tool tip of a country row are its first server's.
void describeCountryRow(QTreeWidgetItem* row, const ServerCatalogue::Record& first);
QTreeWidgetItem* makeServerRow(const ServerCatalogue::Record& record, int latency);
// The latency value and the tool tip that goes with it.
void showLatency(QTreeWidgetItem* row, int latency);

constexpr int latencyNotMeasured = -2;
constexpr int latencyProbeFailed = -1;
