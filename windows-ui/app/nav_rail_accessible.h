// The navigation rail on the accessibility bus (AT-SPI): a page-tab list
// whose children are its entries, each named by its label, with the
// selected page marked and a press action that does what a click does.
#pragma once

class NavRail;

// Lets Qt's accessibility find the rail's interface; once per program.
void InstallRailAccessibility();
// Tells assistive tools that the rail's selected page changed.
void AnnounceSelection(NavRail* rail);
// Tells assistive tools which entry the keyboard is on.
void AnnounceFocus(NavRail* rail);
