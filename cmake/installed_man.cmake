# Run at build time (cmake -P): the manual page INPUT as installed, in OUTPUT. The simulator is
# installed as mfw-modemsim (a generic name must not land on the user's PATH), so its pages say so.
file(READ "${INPUT}" text)
string(REGEX REPLACE "([^-/a-z])modemsim" "\\1mfw-modemsim" text "${text}")
string(REPLACE "MODEMSIM" "MFW-MODEMSIM" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
