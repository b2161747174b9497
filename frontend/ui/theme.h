// The application's look: the Fusion style with a light or a dark palette, chosen from the
// stored preference (0 System, 1 Light, 2 Dark) each time it is applied.
#pragma once

enum ThemePreference { kThemeSystem = 0, kThemeLight = 1, kThemeDark = 2 };

// Runs on the user-interface thread; a value other than 0 or 2 counts as Light.
void applyTheme(int preference);
