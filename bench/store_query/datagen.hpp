// Synthetic data for the store benchmarks, made by a fixed-seed generator so every run measures
// the same database.
//
// Vectors: real sentence embeddings are unit vectors that crowd around topics, not points spread
// evenly over the sphere (on which a one-bit code would carry almost no neighbourhood signal).
// The generator mimics that: a few thousand topic centres, each vector a centre plus noise,
// normalised. Queries are drawn the same way from the same centres.
//
// Titles: file names built from English and Chinese word lists, dates, version numbers and
// extensions, so the title tables see the mix of scripts and separators real folders hold.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace bench_data {

class VectorGen {
 public:
  VectorGen(std::size_t dim, std::size_t topics, std::uint64_t seed) : dim_(dim), rng_(seed) {
    std::normal_distribution<float> n(0.f, 1.f);
    centres_.resize(topics * dim);
    for (auto& x : centres_) x = n(rng_);
  }

  // A unit vector near one of the topic centres; `spread` is the noise per component relative to
  // the centre's components.
  std::vector<float> next(float spread = 0.6f) {
    std::uniform_int_distribution<std::size_t> pick(0, centres_.size() / dim_ - 1);
    std::normal_distribution<float> n(0.f, spread);
    std::size_t c = pick(rng_);
    std::vector<float> v(dim_);
    double norm = 0;
    for (std::size_t i = 0; i < dim_; ++i) {
      v[i] = centres_[c * dim_ + i] + n(rng_);
      norm += double(v[i]) * v[i];
    }
    float inv = float(1.0 / std::sqrt(norm));
    for (auto& x : v) x *= inv;
    return v;
  }

 private:
  std::size_t dim_;
  std::mt19937_64 rng_;
  std::vector<float> centres_;
};

class TitleGen {
 public:
  explicit TitleGen(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    std::string t;
    int words = 1 + int(pick(3));
    bool chinese = pick(4) == 0;
    for (int w = 0; w < words; ++w) {
      if (w) t += sep();
      t += chinese ? kZh[pick(std::size(kZh))] : kEn[pick(std::size(kEn))];
    }
    switch (pick(4)) {
      case 0:
        t += sep() + std::to_string(2015 + pick(11)) + "-" + two(1 + pick(12));
        break;
      case 1:
        t += "_v" + std::to_string(1 + pick(9));
        break;
      case 2:
        t += sep() + std::to_string(pick(1000));
        break;
      default:
        break;
    }
    return t + "." + kExt[pick(std::size(kExt))];
  }

  // Query texts of the kinds a user types into the file-name search.
  std::string query() {
    switch (pick(6)) {
      case 0:
        return kEn[pick(std::size(kEn))];  // one word
      case 1:
        return std::string(kEn[pick(std::size(kEn))]) + " " + kEn[pick(std::size(kEn))];
      case 2:
        return kZh[pick(std::size(kZh))];  // two-character word
      case 3:
        return std::string(kEn[pick(std::size(kEn))]) + " Q" + std::to_string(1 + pick(4));
      case 4:
        return std::string(kEn[pick(std::size(kEn))]).substr(0, 4);  // a prefix
      default:
        return std::string(kZh[pick(std::size(kZh))]) + " " + kZh[pick(std::size(kZh))];
    }
  }

 private:
  static constexpr const char* kEn[] = {
      "report",     "budget",    "invoice",  "contract", "meeting",      "notes",    "draft",
      "final",      "summary",   "proposal", "design",   "review",       "plan",     "roadmap",
      "release",    "backup",    "photo",    "scan",     "letter",       "resume",   "thesis",
      "chapter",    "slides",    "minutes",  "agenda",   "schedule",     "quote",    "receipt",
      "statement",  "tax",       "salary",   "project",  "client",       "vendor",   "analysis",
      "data",       "export",    "import",   "sales",    "marketing",    "annual",   "quarterly",
      "weekly",     "monthly",   "research", "paper",    "manual",       "guide",    "brief",
      "test",       "benchmark", "results",  "figures",  "presentation", "workshop", "training",
      "onboarding", "policy",    "handbook", "checklist"};
  static constexpr const char* kZh[] = {
      "合同", "发票", "报告", "预算", "会议", "纪要", "方案",     "设计",     "总结",     "计划",
      "简历", "论文", "照片", "扫描", "报价", "收据", "工资",     "项目",     "客户",     "供应商",
      "分析", "数据", "销售", "市场", "年度", "季度", "周报",     "月报",     "研究",     "手册",
      "指南", "测试", "结果", "培训", "政策", "清单", "付款合同", "采购订单", "财务报表", "年终总结"};
  static constexpr const char* kExt[] = {"pdf", "docx", "xlsx", "pptx", "md",  "txt",
                                         "png", "jpg",  "csv",  "zip",  "key", "pages"};

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string sep() {
    static constexpr const char* s[] = {" ", "_", "-", ""};
    return s[pick(4)];
  }
  static std::string two(std::size_t n) { return (n < 10 ? "0" : "") + std::to_string(n); }

  std::mt19937_64 rng_;
};

}  // namespace bench_data
