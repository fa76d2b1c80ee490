// The text effects engine's exceptions. Callers that stamp a picture catch
// EEffectsError (or std::exception) around the whole step and report it
// failed; nothing in the engine swallows them.
#pragma once

#include <stdexcept>
#include <string>

namespace dorvane::effects {

// Common base of everything the engine raises on purpose.
class EEffectsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A mask row outside 0..Height-1 was asked for.
class EInvalidLine : public EEffectsError {
  public:
    EInvalidLine() : EEffectsError("Invalid line!") {}
    using EEffectsError::EEffectsError;
};

// The blender was given a foreground bitmap it cannot use.
class EInvalidForeBmp : public EEffectsError {
  public:
    using EEffectsError::EEffectsError;
};

// A settings object was asked to copy from a source of another kind.
class EConvertError : public EEffectsError {
  public:
    using EEffectsError::EEffectsError;
};

// The font layer found no face at all, or FreeType/fontconfig failed.
class EFontError : public EEffectsError {
  public:
    using EEffectsError::EEffectsError;
};

// A mask or work buffer whose size is negative or too large to allocate.
class EMaskSizeError : public EEffectsError {
  public:
    using EEffectsError::EEffectsError;
};

}  // namespace dorvane::effects
