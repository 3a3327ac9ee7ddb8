// The live view's colours for the grey levels of the contrast-stretched
// picture: grey, as the picture has always been, or viridis, whose
// lightness rises evenly with the level, so equal steps in counts look like
// equal steps on screen, also to colour-blind eyes. Saturated pixels are
// marked in a colour neither map holds.
#pragma once

#include <QColor>
#include <QString>
#include <QVector>

namespace ui::colourmap {

enum class Map { Grey, Viridis };
constexpr Map all[] = {Map::Grey, Map::Viridis};

// 256 opaque colours, one for each grey level.
QVector<QRgb> table(Map map);

// The name the remembered view keeps ("grey", "viridis"); an unknown name is grey.
QString name(Map map);
Map fromName(const QString &text);

// Turbo (Anton Mikhailov, Google, 2019), a rainbow whose colours change
// evenly from dark blue through cyan, green and yellow to dark red, with no
// bands that look like edges: the colour at `x` (0 to 1, clamped), from its
// published polynomial fit (Ruofei Du, Apache 2.0). The live lifetime's
// colour scale.
QRgb turbo(double x);

// Pure red: no grey, and far from every viridis colour.
constexpr QRgb saturatedColour = 0xFFFF0000u;

} // namespace ui::colourmap
