#pragma once
// The texts the page sees for expression packs, exactly as the program has always shown them.

#include <string_view>

namespace kestrin::app::expression_resources::texts {

inline constexpr std::string_view kUnsafePath = "资源包包含非法路径：{}";
inline constexpr std::string_view kLabelAction = "动作";
inline constexpr std::string_view kLabelSound = "音效";
inline constexpr std::string_view kUnsupportedFormat = "桌面表情资源包格式不受支持";
inline constexpr std::string_view kMissingVersionOrExpressions = "桌面表情资源包缺少版本或表情列表";
inline constexpr std::string_view kInvalidOrDuplicateId = "桌面表情资源包包含无效或重复的表情标识";
inline constexpr std::string_view kPreviewFormat = "表情 {} 的预览文件格式错误";
inline constexpr std::string_view kMissingPreview = "缺少表情 {} 的预览文件";
inline constexpr std::string_view kPreviewChecksum = "表情 {} 的预览文件校验失败";
inline constexpr std::string_view kCreatorDeviceMismatch = "表情 {} 的创作素材与设备目录不一致";
inline constexpr std::string_view kActionJson = "表情 {} 的动作 JSON 格式错误：{}";
inline constexpr std::string_view kSoundNotPcm = "表情 {} 的音效不是 16-bit PCM";
inline constexpr std::string_view kUnreferencedFile = "桌面资源包包含目录未引用的文件";
inline constexpr std::string_view kAssetFormat = "表情 {} 的{}格式无效";
inline constexpr std::string_view kMissingAsset = "缺少表情 {} 的{}文件";
inline constexpr std::string_view kAssetChecksum = "表情 {} 的{}文件校验失败";
inline constexpr std::string_view kInvalidVersion = "资源版本号无效";
inline constexpr std::string_view kAssetUrlMismatch = "资源地址与发行区域或版本不匹配";
inline constexpr std::string_view kRedirectOutsideRegion = "资源重定向超出区域下载范围";
inline constexpr std::string_view kDownloadTooLarge = "资源超过下载大小限制";
inline constexpr std::string_view kInvalidSize = "资源大小无效";
inline constexpr std::string_view kSizeOrDigestMismatch = "资源大小或 SHA-256 校验失败";
inline constexpr std::string_view kPointerWithoutVersion = "资源清单缺少版本";
inline constexpr std::string_view kArchiveEntry = "无法读取资源包条目：{}";
inline constexpr std::string_view kArchiveExtract = "无法解压 {}：{}";
inline constexpr std::string_view kTooLargeOrDuplicate = "资源包过大或包含重复文件";
inline constexpr std::string_view kMissingCatalog = "资源包缺少 desktop_catalog.json";
inline constexpr std::string_view kCatalogFormat = "资源目录格式错误：{}";
inline constexpr std::string_view kInvalidRoot = "桌面资源目录无效";
inline constexpr std::string_view kCreateDirectory = "无法创建桌面资源目录：{}";
inline constexpr std::string_view kCleanStaging = "无法清理更新暂存目录：{}";
inline constexpr std::string_view kCreateStaging = "无法创建更新暂存目录：{}";
inline constexpr std::string_view kWriteResource = "无法写入桌面资源：{}";
inline constexpr std::string_view kSaveCatalog = "无法保存资源目录：{}";
inline constexpr std::string_view kCleanBackup = "无法清理旧资源备份：{}";
inline constexpr std::string_view kBackupOld = "无法备份旧桌面资源：{}";
inline constexpr std::string_view kEnableNew = "无法启用新桌面资源：{}";
inline constexpr std::string_view kRestoreFailed = "{}；自动恢复旧资源失败：{}；旧资源备份仍保留在 {}";
inline constexpr std::string_view kLocateRoot = "无法定位桌面资源目录：{}";
inline constexpr std::string_view kReadInstalledCatalog = "无法读取已安装的桌面资源目录：{}";
inline constexpr std::string_view kInstalledCatalogDamaged = "已安装的桌面资源目录已损坏：{}";
inline constexpr std::string_view kReadResource = "无法读取资源 {}：{}";
inline constexpr std::string_view kActionFormat = "动作 {} 格式错误：{}";
inline constexpr std::string_view kRequestOutsideRelease = "安装请求不属于当前发行区域或版本";
inline constexpr std::string_view kManifestMismatch = "版本清单不匹配";
inline constexpr std::string_view kArchiveWithoutName = "桌面资源缺少文件名";
inline constexpr std::string_view kArchiveNameInvalid = "桌面资源文件名无效";
inline constexpr std::string_view kArchiveVersionMismatch = "桌面包内版本不匹配";
inline constexpr std::string_view kMobileCatalogInvalid = "移动表情目录版本或格式无效";
inline constexpr std::string_view kGifDirectoryOrCount = "GIF 下载目录或数量不符";
inline constexpr std::string_view kGifPath = "无效 GIF 路径";
inline constexpr std::string_view kGifFileName = "无效 GIF 文件名";
inline constexpr std::string_view kGifFile = "无效 GIF 文件";

// Names of the pack formats, files and locations.
inline constexpr std::string_view kMobileFormat = "lumivo-mobile-expression-catalog";
inline constexpr std::string_view kDesktopFormat = "lumivo-desktop-expression-catalog";
inline constexpr std::string_view kResourceFormat = "lumivo-desktop-resource-catalog";
inline constexpr std::string_view kActionAssetFormat = "firmware-action-json-v1";
inline constexpr std::string_view kSoundAssetFormat = "pcm-s16le-24khz-mono";
inline constexpr std::string_view kCatalogFile = "desktop_catalog.json";
inline constexpr std::string_view kResourcesArchiveName = "lumivo-desktop-resources-{}.tar.gz";
inline constexpr std::string_view kPreviewsArchiveName = "lumivo-desktop-previews-{}.tar.gz";
inline constexpr std::string_view kUserAgent = "Kestrin-Desktop";
inline constexpr std::string_view kSoundDataUrlPrefix = "data:application/octet-stream;base64,";
inline constexpr std::string_view kImageDataUrl = "data:image/{};base64,{}";
inline constexpr std::string_view kManifestUrl = "{}/ota-manifest.json";
inline constexpr std::string_view kMobileCatalogUrl = "{}/mobile_catalog.json";
inline constexpr std::string_view kRootName = "desktop-expression-resources";
inline constexpr std::string_view kStagingName = "desktop-expression-resources.staging";
inline constexpr std::string_view kBackupName = "desktop-expression-resources.backup";

}
