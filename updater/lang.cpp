/*
 * Holds the updater's texts in eleven languages and looks them up by key. langIDToCode turns a
 * Windows language identifier into a language code, loadLanguage makes that code's table the
 * active one, and messageText and t read from it. The language has to be loaded before the first
 * lookup, because until then the active table is empty and keys come back as their own text. Some
 * texts are format templates ("%d%%", "%s") that are returned unfilled, so a translation must keep
 * the same placeholders as the other languages.
 */
#include "updater/lang.h"

#include <array>
#include <utility>

namespace updater {

// The texts are byte for byte the ones the product has always shown,
// punctuation included ("..." is three full stops; the French texts use an
// ordinary space before "!" and ":").
const std::map<std::string, MessageTable, std::less<>> messageCatalogue = {
    {"zh-CN",
     {
         {"updater.title", "更新"},
         {"updater.preparing", "正在准备更新..."},
         {"updater.killingProcess", "正在关闭进程..."},
         {"updater.waiting", "正在等待程序退出..."},
         {"updater.killingAdb", "正在关闭 ADB 进程..."},
         {"updater.extracting", "正在解压更新文件..."},
         {"updater.extractProgress", "正在解压更新文件... %d%%"},
         {"updater.starting", "正在启动程序..."},
         {"updater.complete", "更新完成！"},
         {"updater.failed", "更新失败：%s"},
         {"updater.timeout", "等待程序退出超时，尝试继续..."},
         {"updater.launchFailed", "启动新版本失败：%s"},
     }},
    {"zh-TW",
     {
         {"updater.title", "更新"},
         {"updater.preparing", "正在準備更新..."},
         {"updater.killingProcess", "正在關閉进程..."},
         {"updater.waiting", "正在等待程式退出..."},
         {"updater.killingAdb", "正在關閉 ADB 进程..."},
         {"updater.extracting", "正在解壓更新檔案..."},
         {"updater.extractProgress", "正在解壓更新檔案... %d%%"},
         {"updater.starting", "正在啟動程式..."},
         {"updater.complete", "更新完成！"},
         {"updater.failed", "更新失敗：%s"},
         {"updater.timeout", "等待程式退出逾時，嘗試繼續..."},
         {"updater.launchFailed", "啟動新版本失敗：%s"},
     }},
    {"en-US",
     {
         {"updater.title", "Updater"},
         {"updater.preparing", "Preparing update..."},
         {"updater.killingProcess", "Closing processes..."},
         {"updater.waiting", "Waiting for application to exit..."},
         {"updater.killingAdb", "Closing ADB processes..."},
         {"updater.extracting", "Extracting update files..."},
         {"updater.extractProgress", "Extracting update files... %d%%"},
         {"updater.starting", "Starting application..."},
         {"updater.complete", "Update complete!"},
         {"updater.failed", "Update failed: %s"},
         {"updater.timeout", "Timeout waiting for exit, continuing..."},
         {"updater.launchFailed", "Failed to launch new version: %s"},
     }},
    {"ko-KR",
     {
         {"updater.title", "업데이트"},
         {"updater.preparing", "업데이트 준비 중..."},
         {"updater.killingProcess", "프로세스 종료 중..."},
         {"updater.waiting", "프로그램 종료 대기 중..."},
         {"updater.killingAdb", "ADB 프로세스 종료 중..."},
         {"updater.extracting", "업데이트 파일 압축 해제 중..."},
         {"updater.extractProgress", "업데이트 파일 압축 해제 중... %d%%"},
         {"updater.starting", "프로그램 시작 중..."},
         {"updater.complete", "업데이트 완료!"},
         {"updater.failed", "업데이트 실패: %s"},
         {"updater.timeout", "프로그램 종료 대기 시간 초과, 계속 진행..."},
         {"updater.launchFailed", "새 버전 실행 실패: %s"},
     }},
    {"ja-JP",
     {
         {"updater.title", "アップデート"},
         {"updater.preparing", "アップデートの準備中..."},
         {"updater.killingProcess", "プロセスを終了中..."},
         {"updater.waiting", "プログラムの終了を待機中..."},
         {"updater.killingAdb", "ADBプロセスを終了中..."},
         {"updater.extracting", "アップデートファイルを展開中..."},
         {"updater.extractProgress", "アップデートファイルを展開中... %d%%"},
         {"updater.starting", "プログラムを起動中..."},
         {"updater.complete", "アップデート完了！"},
         {"updater.failed", "アップデート失敗：%s"},
         {"updater.timeout", "プログラム終了待ちタイムアウト、続行します..."},
         {"updater.launchFailed", "新バージョンの起動に失敗: %s"},
     }},
    {"vi-VN",
     {
         {"updater.title", "Cập nhật"},
         {"updater.preparing", "Đang chuẩn bị cập nhật..."},
         {"updater.killingProcess", "Đang đóng tiến trình..."},
         {"updater.waiting", "Đang chờ chương trình thoát..."},
         {"updater.killingAdb", "Đang đóng tiến trình ADB..."},
         {"updater.extracting", "Đang giải nén tệp cập nhật..."},
         {"updater.extractProgress", "Đang giải nén tệp cập nhật... %d%%"},
         {"updater.starting", "Đang khởi động chương trình..."},
         {"updater.complete", "Cập nhật hoàn tất!"},
         {"updater.failed", "Cập nhật thất bại: %s"},
         {"updater.timeout", "Hết thời gian chờ thoát, tiếp tục..."},
         {"updater.launchFailed", "Khởi động phiên bản mới thất bại: %s"},
     }},
    {"nb-NO",
     {
         {"updater.title", "oppdatering"},
         {"updater.preparing", "Forbereder oppdatering..."},
         {"updater.killingProcess", "Lukker prosesser..."},
         {"updater.waiting", "Venter på at programmet skal avsluttes..."},
         {"updater.killingAdb", "Lukker ADB-prosesser..."},
         {"updater.extracting", "Pakker ut oppdateringsfiler..."},
         {"updater.extractProgress", "Pakker ut oppdateringsfiler... %d%%"},
         {"updater.starting", "Starter programmet..."},
         {"updater.complete", "Oppdatering fullført!"},
         {"updater.failed", "Oppdatering mislyktes: %s"},
         {"updater.timeout", "Tidsavbrudd ved venting, fortsetter..."},
         {"updater.launchFailed", "Kunne ikke starte ny versjon: %s"},
     }},
    {"ru-RU",
     {
         {"updater.title", "Обновление"},
         {"updater.preparing", "Подготовка обновления..."},
         {"updater.killingProcess", "Закрытие процессов..."},
         {"updater.waiting", "Ожидание завершения программы..."},
         {"updater.killingAdb", "Закрытие процессов ADB..."},
         {"updater.extracting", "Распаковка файлов обновления..."},
         {"updater.extractProgress", "Распаковка файлов обновления... %d%%"},
         {"updater.starting", "Запуск программы..."},
         {"updater.complete", "Обновление завершено!"},
         {"updater.failed", "Ошибка обновления: %s"},
         {"updater.timeout", "Тайм-аут ожидания, продолжаем..."},
         {"updater.launchFailed", "Не удалось запустить новую версию: %s"},
     }},
    {"es-ES",
     {
         {"updater.title", "Actualización"},
         {"updater.preparing", "Preparando actualización..."},
         {"updater.killingProcess", "Cerrando procesos..."},
         {"updater.waiting", "Esperando a que el programa se cierre..."},
         {"updater.killingAdb", "Cerrando procesos ADB..."},
         {"updater.extracting", "Extrayendo archivos de actualización..."},
         {"updater.extractProgress", "Extrayendo archivos de actualización... %d%%"},
         {"updater.starting", "Iniciando programa..."},
         {"updater.complete", "¡Actualización completada!"},
         {"updater.failed", "Error de actualización: %s"},
         {"updater.timeout", "Tiempo de espera agotado, continuando..."},
         {"updater.launchFailed", "Error al iniciar la nueva versión: %s"},
     }},
    {"fr-FR",
     {
         {"updater.title", "Mise à jour"},
         {"updater.preparing", "Préparation de la mise à jour..."},
         {"updater.killingProcess", "Fermeture des processus..."},
         {"updater.waiting", "En attente de la fermeture du programme..."},
         {"updater.killingAdb", "Fermeture des processus ADB..."},
         {"updater.extracting", "Extraction des fichiers de mise à jour..."},
         {"updater.extractProgress", "Extraction des fichiers... %d%%"},
         {"updater.starting", "Démarrage du programme..."},
         {"updater.complete", "Mise à jour terminée !"},
         {"updater.failed", "Échec de la mise à jour : %s"},
         {"updater.timeout", "Délai d'attente dépassé, poursuite..."},
         {"updater.launchFailed", "Échec du lancement de la nouvelle version : %s"},
     }},
    {"tr-TR",
     {
         {"updater.title", "Güncelleme"},
         {"updater.preparing", "Güncelleme hazırlanıyor..."},
         {"updater.killingProcess", "Süreçler kapatılıyor..."},
         {"updater.waiting", "Programın kapanması bekleniyor..."},
         {"updater.killingAdb", "ADB süreçleri kapatılıyor..."},
         {"updater.extracting", "Güncelleme dosyaları çıkarılıyor..."},
         {"updater.extractProgress", "Güncelleme dosyaları çıkarılıyor... %d%%"},
         {"updater.starting", "Program başlatılıyor..."},
         {"updater.complete", "Güncelleme tamamlandı!"},
         {"updater.failed", "Güncelleme başarısız: %s"},
         {"updater.timeout", "Kapanma bekleme zaman aşımı, devam ediliyor..."},
         {"updater.launchFailed", "Yeni sürüm başlatılamadı: %s"},
     }},

};

// The one table that lookups read, shared by the whole program. It starts empty and is replaced as
// a whole by loadLanguage, with no lock here, so a change of language must not overlap with
// lookups on another thread.
MessageTable activeMessages;

// Codes are matched exactly, letter case included: "en-US" finds the English table, while "en" or
// "en-us" finds none and selects Chinese. Calling it again replaces the previous language
// completely; no texts of the old one remain.
void loadLanguage(std::string_view lang) {
  auto it = messageCatalogue.find(lang);
  // The result of this second search is used without a check, so the catalogue must keep its
  // "zh-CN" table under exactly this name.
  if (it == messageCatalogue.end()) it = messageCatalogue.find(std::string_view("zh-CN"));
  // Copies the table, leaving the constant catalogue as it was. The fallback works for whole
  // languages only: a key absent from the chosen table is not looked up in the Chinese one.
  activeMessages = it->second;
}

// Tries the whole identifier first, then its low byte, then settles for "zh-CN". For example,
// 0x0C04 is listed and gives "zh-TW"; 0x0C09 is not, but its low byte 0x09 gives "en-US"; 0x0407
// matches neither table and gives "zh-CN". Every code in the two tables is also a key of
// messageCatalogue, which a new row has to respect, or loadLanguage would quietly show Chinese for
// it.
std::string langIDToCode(uint16_t langID) {
  // The array sizes are written out and must equal the number of rows. With too large a size the
  // spare rows would be zero-filled, and identifier 0 would then match a null text pointer instead
  // of reaching the final fallback.
  static constexpr std::array<std::pair<uint16_t, const char*>, 17> exact{{
      {0x0804, "zh-CN"}, {0x0404, "zh-TW"}, {0x0C04, "zh-TW"}, {0x1004, "zh-CN"},
      {0x0409, "en-US"}, {0x0809, "en-US"}, {0x0412, "ko-KR"}, {0x0411, "ja-JP"},
      {0x042A, "vi-VN"}, {0x0414, "nb-NO"}, {0x0814, "nb-NO"}, {0x0419, "ru-RU"},
      {0x0C0A, "es-ES"}, {0x040A, "es-ES"}, {0x040C, "fr-FR"}, {0x080C, "fr-FR"},
      {0x041F, "tr-TR"},
  }};
  // Keyed by the low 8 bits only (not the 10-bit primary language), so
  // 0x0209 still counts as English. No traditional-Chinese row: Chinese
  // variants not listed above fall to "zh-CN".
  static constexpr std::array<std::pair<uint8_t, const char*>, 10> primary{{
      {0x04, "zh-CN"}, {0x09, "en-US"}, {0x12, "ko-KR"}, {0x11, "ja-JP"}, {0x2A, "vi-VN"},
      {0x14, "nb-NO"}, {0x19, "ru-RU"}, {0x0A, "es-ES"}, {0x0C, "fr-FR"}, {0x1F, "tr-TR"},
  }};
  // This pass has to come before the low-byte one: 0x0404 and 0x0804 share the low byte 0x04, and
  // only the full value tells "zh-TW" from "zh-CN". The two "zh-TW" rows are the ones whose answer
  // the second table would change; the other rows agree with it.
  for (const auto& [id, code] : exact) {
    if (id == langID) return code;
  }
  // Drops the high byte, which carries the regional variant: 0x100C becomes 0x0C and so gets
  // "fr-FR".
  const uint8_t low = static_cast<uint8_t>(langID & 0xFF);
  for (const auto& [id, code] : primary) {
    if (id == low) return code;
  }
  return "zh-CN";
}

// Returns a view, not a copy. For an unknown key the view is the caller's own key, so it lasts
// only as long as the memory behind that key; a text that was found should not be held across a
// later loadLanguage, which replaces the table.
std::string_view messageText(std::string_view key) {
  auto it = activeMessages.find(key);
  if (it != activeMessages.end()) return it->second;
  // A missing text shows up as its key, such as "updater.title", rather than as an empty message
  // or an error.
  return key;
}

// Makes a string of its own from the view, so the result stays valid after the key is gone or
// another language is loaded. Placeholders are still unfilled in it.
std::string t(std::string_view key) { return std::string(messageText(key)); }

}  // namespace updater
