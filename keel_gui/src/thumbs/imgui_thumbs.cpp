/*
 * Connects the thumbnail code to OpenGL and Dear ImGui. GlTextureStore turns RGBA pixels into GL
 * textures and deletes them, while ImGuiCanvas records shapes and textured rectangles in a draw
 * list. The list is rendered after the call that filled it, so a texture has to outlive the call
 * that draws it. The GL calls need a current context on the calling thread.
 */
#include "keel/gui/thumbs/imgui_thumbs.hpp"

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <imgui.h>

namespace keel::gui::thumbs {
namespace {

ImU32 colour_of(Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); }

}  // namespace

std::optional<TextureId> GlTextureStore::create(std::string_view /*name*/, const Image& image) {
  // OpenGL 3 has no object labels; the name only matters to stores that keep one.
  if (image.size.width == 0 || image.size.height == 0 ||
      image.rgba.size() != std::size_t{image.size.width} * image.size.height * 4) {
    // A 2 x 2 image must bring exactly 16 bytes; with fewer, glTexImage2D would read past the end
    // of the buffer.
    return std::nullopt;
  }
  GLint previous = 0;
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  if (texture == 0) return std::nullopt;
  glBindTexture(GL_TEXTURE_2D, texture);
  // GL's default minifying filter expects mipmaps, and only level 0 is uploaded, so without this
  // the texture would be incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // Clears errors left by earlier calls, so that the check after the upload reports on the upload
  // alone.
  while (glGetError() != GL_NO_ERROR) {
  }
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(image.size.width),
               static_cast<GLsizei>(image.size.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
               image.rgba.data());
  const bool ok = glGetError() == GL_NO_ERROR;
  // The caller's binding is put back on success and on failure alike.
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  if (!ok) {
    glDeleteTextures(1, &texture);
    return std::nullopt;
  }
  return static_cast<TextureId>(texture);
}

void GlTextureStore::release(TextureId texture) {
  const auto name = static_cast<GLuint>(texture);
  glDeleteTextures(1, &name);
}

std::uint64_t ImGuiCanvas::pass() const {
  return static_cast<std::uint64_t>(ImGui::GetFrameCount());
}

float ImGuiCanvas::pixels_per_point() const { return ImGui::GetIO().DisplayFramebufferScale.x; }

void ImGuiCanvas::fill_rounded(Rect rect, float radius, Rgb colour) {
  draw_list_->AddRectFilled(ImVec2(rect.min_x, rect.min_y), ImVec2(rect.max_x, rect.max_y),
                            colour_of(colour), radius);
}

void ImGuiCanvas::line(float x0, float y0, float x1, float y1, float width, Rgb colour) {
  draw_list_->AddLine(ImVec2(x0, y0), ImVec2(x1, y1), colour_of(colour), width);
}

void ImGuiCanvas::image(TextureId texture, Rect rect, UvRect uv, float radius) {
  draw_list_->AddImageRounded(reinterpret_cast<ImTextureID>(texture),
                              ImVec2(rect.min_x, rect.min_y), ImVec2(rect.max_x, rect.max_y),
                              ImVec2(uv.u0, uv.v0), ImVec2(uv.u1, uv.v1), IM_COL32_WHITE, radius);
}

void ImGuiCanvas::request_repaint() {
  if (repaint_) repaint_();
}

}  // namespace keel::gui::thumbs
