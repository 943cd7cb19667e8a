// Long passages of our own for typing tests and benchmarks: Japanese, Chinese, Korean, and
// a mix of scripts with emoji sequences, combining marks and newlines. Each needs more
// characters outside the layouts than the spare keys hold at once, so typing one rebinds
// them more than once. Header-only.
#pragma once

#include <string>

namespace mirovane::test {

struct Passage {
  const char* name;
  std::string text;
};

// Each has more than 110 distinct characters that no layout here has.
inline const Passage kPassages[] = {
    {"japanese",
     "春の朝、私は駅前の小さな喫茶店で友人を待っていました。窓の外では桜の花びらが風に舞い、通勤する人々が急ぎ足で横断歩道を"
     "渡っていきます。店主は古い焙煎機で豆を煎りながら、昔話を聞かせてくれました。祖父の代から続くこの店には、作家や画家、"
     "音楽家も集まったそうです。壁に掛けられた写真には、若い頃の店主が笑顔で写っていました。やがて友人が到着し、私たちは旅行"
     "の計画について話し始めました。北海道で温泉に入り、京都で寺を巡り、沖縄の海で泳ぐつもりです。秋には紅葉狩りへ出掛け、"
     "冬は雪景色を眺めながら鍋料理を楽しむ予定です。"},
    {"chinese",
     "昨天下午，我和几位同事一起去城市东边的新图书馆参观。那座建筑由一位年轻的建筑师设计，外墙使用了大量玻璃和木材，显得既"
     "现代又温暖。馆内有儿童阅读区、安静的自习室、展览厅，还有一家可以喝咖啡的书店。管理员告诉我们，每个周末都会举办讲座和"
     "音乐会，欢迎市民免费参加。我借了三本关于历史和科学的书，打算下个月读完。回家的路上，天空突然下起大雨，我们只好躲进路边"
     "的小饭馆，点了热汤面和饺子，一边吃一边聊天。"},
    {"korean",
     "지난 주말에 가족과 함께 바닷가 근처의 작은 마을로 여행을 다녀왔습니다. 아침 일찍 출발해서 고속도로를 달리는 동안 "
     "아이들은 창밖의 산과 들판을 구경하며 노래를 불렀습니다. 마을에 도착하자 친절한 할머니께서 직접 만든 김치와 된장찌개를 "
     "대접해 주셨습니다. 오후에는 해변을 산책하고 조개껍데기를 주웠으며, 저녁에는 항구에서 싱싱한 생선회를 먹었습니다. "
     "밤하늘에 별이 가득해서 모두 한참 동안 말없이 바라보았습니다. 다음에는 겨울에 다시 오기로 약속했습니다. 돌아오는 길에 "
     "휴게소에서 호두과자와 따뜻한 옥수수차를 샀고, 막내는 곰인형을 품에 꼭 안은 채 잠들었습니다."},
    {"mixed",
     "Meeting notes 📝: the café’s new menu — crème brûlée, jalapeño tacos, smørrebrød, and phở 🍜.\nTeam: José, Zoë, "
     "Łukasz, Søren, Αθηνά, Дмитрий, أحمد, שרה, 김민준, 田中さん, สมชาย, प्रिया 👋🏽.\nCombining: e\u0301 a\u0300 o\u0308 "
     "n\u0303 u\u0323 i\u0302 c\u0327 — family 👩\u200d👩\u200d👧\u200d👦, flags 🇩🇪 🇰🇷 🇧🇷 🇮🇳 🇯🇵, hearts ❤\ufe0f 💙 💚 💛, "
     "weather ☀\ufe0f 🌧 ⛄ 🌈, math ∮ ∂ ∇ ∫ ≤ ≥ ≠ ∞ √ π ∑ ∏ ∀ ∃, arrows ← → ⇄ ⇔ ↑ ↓, currency € £ ¥ ₹ ₩ ₽ ₿ ₺, marks © ® "
     "™ § ¶ † ‡ ‰ ½ ¾. Thanks 🙏 and 🎉!"},
};

// Plain text of `n` characters that every layout here has on its keys.
inline std::string plain_text(std::size_t n) {
  const std::string words = "the quick brown fox jumps over a lazy dog and ";
  std::string out;
  while (out.size() < n) out += words;
  return out.substr(0, n);
}

// The first `n` scalars of `s`.
inline std::string first_scalars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

}  // namespace mirovane::test
