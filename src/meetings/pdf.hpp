#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "meetings/record.hpp"

// The meeting as a paginated A4 PDF on the export paper: title, time and length, the notes under
// their notice, and the transcript by speaker. A meeting the embedded font cannot show, or one
// with more than 512 KiB of text, is refused before any layout.
namespace vx::meetings {

inline constexpr std::string_view kPdfRegularFontAsset = "meetings/pdf-regular.ttf";
inline constexpr std::string_view kPdfBoldFontAsset = "meetings/pdf-bold.ttf";
inline constexpr std::size_t kPdfTextLimit = 524'288;

// Where the fonts and the paper come from: the embedded documents, by name.
using PdfAssets = std::function<std::optional<std::string_view>(std::string_view name)>;

// The PDF bytes of the meeting (its transcript version already chosen), or the export's error text.
[[nodiscard]] Result<std::string> render_meeting_pdf(const MeetingDetail& detail);
[[nodiscard]] Result<std::string> render_meeting_pdf(const MeetingDetail& detail, const PdfAssets& assets);

}  // namespace vx::meetings
