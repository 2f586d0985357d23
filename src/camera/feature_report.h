#pragma once
// One console line per feature for the cameras' diagnostic parameter dumps.

class PvGenParameterArray;

enum class FeatureKind { integer, real, entry };

// ">>> label: value"; a failed read of a number prints
// "*** Unable to get <label> *** ", a failed read of an entry nothing.
void report_feature(PvGenParameterArray* parameters, FeatureKind kind, const char* name, const char* label);
