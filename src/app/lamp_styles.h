#pragma once
// The connection lamps' looks. A lamp's state is read back from its text, so
// each keeps its exact spelling. Not inline: the tests' own expected texts
// go by the same names, and one program must not merge the two.

// Connected.
constexpr char lamp_green[] = "QLabel{background-color:rgb(0, 255, 0);}";
// The PLC lamp's green has always been written with a space.
constexpr char plc_lamp_green[] = "QLabel{background-color: rgb(0, 255, 0);}";
// Never connected this run: the form's own look.
constexpr char lamp_unlit[] = "background-color: rgb(186, 189, 182);";
// Was up, now lost, or its valve maps cut short.
constexpr char lamp_yellow[] = "QLabel{background-color: rgb(237, 212, 0);}";
// Refusing every connection: a setting that decides who may connect cannot
// be read.
constexpr char lamp_red[] = "QLabel{background-color: rgb(255, 0, 0);}";
