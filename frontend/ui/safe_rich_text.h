// Book descriptions from a library are HTML written by anyone: they may be shown formatted,
// but nothing in them may load a file or a web address, or be followed as a link.
#pragma once

#include <QString>

// The comments as HTML with every image and every link target removed; the text of a link stays.
QString inertHtml(const QString& html);
