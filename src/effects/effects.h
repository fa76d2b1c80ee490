// The text effects engine: the one header a user of the engine includes.
// A run owns one FontCache; each picture makes a TIAFontEx on its canvas,
// whose TIAMask renders text into a coverage mask, the mask passes change it,
// and its TIABlend lays it onto the canvas. Settings of a rendering live in
// TIAEffect; errors are the engine's own exceptions.
#pragma once

#include "effects/blend.h"
#include "effects/effect_settings.h"
#include "effects/errors.h"
#include "effects/font_object.h"
#include "effects/fontlayer.h"
#include "effects/mask.h"
#include "effects/random.h"
