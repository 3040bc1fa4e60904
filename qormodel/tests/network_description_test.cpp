// Network descriptions: every preset of the test model writer decodes to exactly the manifest
// the writer kept of it (every field, every tensor's byte range, shape and strides), with
// optional records absent and present, in the long varint forms, and with all integer fields
// distinct; every tag, boolean and variant byte of the presets fails with its own cause when
// it holds a value out of range; and every prefix of a metadata section fails as a truncation.

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qormodel/src/container/deserialization.h"
#include "qormodel/src/container/tensor_record.h"
#include "qormodel/tests/description_fields.h"
#include "qormodel/testing/model_files.h"

namespace qormodel::network {
namespace {

using container::ContainerError;
using container::DecodeCause;
using container::DecodeCauseKind;
using container::ModelDescription;
using container::Result;
using container::TensorDecodeContext;
using container::TensorDecodeScope;
using container::deserialization::decode_metadata_section;
using container::deserialization::read_model_container;
using qormodel_testing::AlignedBytes;
using qormodel_testing::PresetFile;
using qormodel_testing::write_presets;

// A preset file in an exact-size 64-byte-aligned buffer, with the layout from its manifest.
struct Preset {
  // The layout is taken from the manifest and not worked out from the file. If the manifest does
  // not parse, the offsets stay 0 and the site list empty, which the tests' own size checks then
  // reject.
  Preset(const std::string& name, PresetFile written)
      : file(std::move(written)), buffer(file.bytes) {
    // The parser owns the parsed document and root only points into it, so it has to outlive every
    // use of root.
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(simdjson::padded_string(file.manifest)).get(root)) {
      ADD_FAILURE() << "manifest of " << name << " is not JSON";
      return;
    }
    // These conversions throw if the member is missing or is not an unsigned integer, which fails
    // the test that asked for the preset.
    metadata_offset = uint64_t(root["metadata_offset"]);
    metadata_length = uint64_t(root["metadata_length"]);
    data_offset = uint64_t(root["data_offset"]);
    for (auto s : root["sites"].get_array()) {
      // The string views point into the parser's memory, so each is copied into a string that
      // lives on with the preset.
      sites.push_back({uint64_t(s["offset"]), std::string(std::string_view(s["kind"])),
                       std::string(std::string_view(s["name"])),
                       static_cast<std::uint32_t>(uint64_t(s["last"])),
                       std::string(std::string_view(s["path"]))});
    }
  }

  // Start of the metadata section inside the file; site offsets count from here, not from the
  // file's first byte.
  const std::uint8_t* section() const { return buffer.data() + metadata_offset; }
  // A private copy for tests that change bytes, since the preset itself is shared by every test in
  // the process.
  std::vector<std::uint8_t> section_copy() const {
    return {section(), section() + metadata_length};
  }
  // The data region runs from data_offset to the end of the file.
  const std::uint8_t* region() const { return buffer.data() + data_offset; }
  std::size_t region_size() const { return buffer.size() - data_offset; }

  // Decodes `bytes` as this preset's metadata section, its data region published.
  Result<ModelDescription> decode_section(const std::uint8_t* bytes, std::size_t size) const {
    // Tensor records are resolved against the region published by this scope, so it must stay
    // alive until the decode below has returned. The region is the preset's own, even when the
    // section bytes are a changed or shortened copy.
    TensorDecodeScope scope(region(), region_size());
    return decode_metadata_section(bytes, size);
  }

  // One byte of the section whose valid values are known: where it is, what sort of byte it is,
  // the type name its error carries, the highest valid variant index, and the field path.
  struct Site {
    std::uint64_t offset;
    std::string kind;  // "tag", "bool" or "variant"
    std::string name;
    std::uint32_t last;
    std::string path;
  };

  // Must stay declared before buffer: members are initialized in declaration order, and buffer is
  // filled from file.bytes after file has taken over the written data.
  PresetFile file;
  AlignedBytes buffer;
  std::size_t metadata_offset = 0;
  std::size_t metadata_length = 0;
  std::size_t data_offset = 0;
  std::vector<Site> sites;
};

// Presets are written once per test process, those a test names in one run of the writer.
std::map<std::string, std::unique_ptr<Preset>>& preset_cache() {
  // Entries are added but not erased, so a reference from preset() stays valid while further
  // presets are loaded.
  static std::map<std::string, std::unique_ptr<Preset>> cache;
  return cache;
}

// Collects the names not yet cached and starts the writer once for all of them; a Python process
// per preset would be much slower. Names are compared with the cache alone, so one repeated within
// a call is written again and its last copy kept.
void load_presets(const std::vector<std::string>& names) {
  auto& cache = preset_cache();
  std::vector<std::string> missing;
  for (const auto& n : names) {
    if (!cache.count(n)) missing.push_back(n);
  }
  if (missing.empty()) return;
  auto files = write_presets(missing);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    cache[missing[i]] = std::make_unique<Preset>(missing[i], std::move(files[i]));
  }
}

// Loads the preset on first use. A test that needs several calls load_presets with the whole list
// first, and then this only looks up.
const Preset& preset(const std::string& name) {
  load_presets({name});
  return *preset_cache().at(name);
}

// Reads the whole file through the container reader, so header and checksums are covered as well,
// then flattens the decoded network and the manifest's network member into the same form and
// expects no difference.
void expect_matches_manifest(const std::string& name) {
  SCOPED_TRACE(name);
  const Preset& p = preset(name);
  // Returns from this helper only; a caller looping over names goes on with the next preset.
  ASSERT_FALSE(p.file.bytes.empty());
  const auto r = read_model_container(p.buffer.data(), p.buffer.size());
  ASSERT_TRUE(r.ok()) << "decode failed, cause kind " << static_cast<int>(r.error().cause.kind)
                      << " " << r.error().cause.name;
  // The read publishes a data region for its tensor records and must have withdrawn it by the time
  // it returns.
  EXPECT_FALSE(TensorDecodeContext::current());
  // The region's start is passed along because the manifest cannot know addresses in this process.
  const auto decoded = qormodel_testing::flatten(r.value().network, p.region());
  const auto written = qormodel_testing::flatten_json_member(p.file.manifest, "network");
  // Two empty field lists would also compare equal, so an empty manifest must not pass for a
  // match.
  EXPECT_GT(written.size(), 10u);
  EXPECT_EQ(qormodel_testing::describe_differences(decoded, written), "");
}

TEST(NetworkDescription, TinyPresetsOfEveryKindDecodeToTheirManifest) {
  // Optional records absent (dfn-tiny) and present (dfn-tiny-full: VAD head, speaker
  // conditioner, both activations, separable blocks with pointwise weights).
  const std::vector<std::string> names = {"dfn-tiny",
                                          "dfn-tiny-full",
                                          "dfn-vad-tiny",
                                          "fast-enhancer-tiny",
                                          "audio-insight-crnn-tiny",
                                          "observability-unet-tiny",
                                          "observability-unet-bottleneck"};
  load_presets(names);
  for (const auto& name : names) expect_matches_manifest(name);
}

// A small value may be stored in a wider form than it needs, as 6 can be written 251, 6, 0. The
// decoded fields must not depend on the form chosen.
TEST(NetworkDescription, LongVarintFormsEverywhereDecodeToTheSameFields) {
  expect_matches_manifest("dfn-tiny-long-forms");
}

// If two neighbouring fields both held 64, reading them in the wrong order would go unnoticed;
// with all values distinct, the comparison shows it.
TEST(NetworkDescription, DistinctIntegerPresetsCatchSwappedFields) {
  const std::vector<std::string> names = {"dfn-distinct", "dfn-vad-distinct",
                                          "fast-enhancer-distinct", "audio-insight-crnn-distinct",
                                          "observability-unet-distinct"};
  load_presets(names);
  for (const auto& name : names) expect_matches_manifest(name);
}

TEST(NetworkDescription, RealisticAndTitaNetPresetsDecodeToTheirManifest) {
  // The TitaNet preset's tensors share slices of one pool: overlapping records are valid.
  const std::vector<std::string> names = {"dfn-48k", "dfn-vad-48k", "titanet-shared"};
  load_presets(names);
  for (const auto& name : names) expect_matches_manifest(name);
}

TEST(NetworkDescription, TitaNetWithDistinctWeightsDecodes) {
  expect_matches_manifest("titanet-distinct");
}

// The cause a site fails with when its byte is set out of range.
DecodeCause site_failure(const Preset::Site& s, std::uint8_t bad) {
  if (s.kind == "bool") return DecodeCause::invalid_boolean(bad);
  return DecodeCause::unexpected_variant(s.name, 0, s.kind == "tag" ? 1 : s.last, bad);
}

// The smallest invalid value, to test the edge of the range: last + 1 for a variant, 2 for a tag
// or boolean, which allow 0 and 1.
std::uint8_t out_of_range(const Preset::Site& s) {
  return static_cast<std::uint8_t>(s.kind == "variant" ? s.last + 1 : 2);
}

// Changes one byte at a time and decodes the bare section. Going through the whole file would not
// do, since a changed byte would fail the body checksum before any field was decoded.
TEST(NetworkDescription, EveryTagBooleanAndVariantByteFailsWithItsCause) {
  const std::vector<std::string> names = {
      "dfn-tiny",           "dfn-tiny-full",           "dfn-vad-tiny",
      "fast-enhancer-tiny", "audio-insight-crnn-tiny", "observability-unet-tiny",
      "titanet-shared"};
  load_presets(names);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const Preset& p = preset(name);
    ASSERT_GT(p.sites.size(), 5u);
    for (const auto& s : p.sites) {
      SCOPED_TRACE(s.path + " (" + s.kind + ")");
      // A fresh copy for each site, so that one site's bad byte cannot hide the failure of the
      // next.
      auto bytes = p.section_copy();
      // 250 is the largest value that fits in a single byte, as 251 and up announce longer forms.
      // Both bad values therefore keep the byte's width and are rejected for their value, not for
      // their encoding.
      for (std::uint8_t bad : {out_of_range(s), std::uint8_t{250}}) {
        bytes[s.offset] = bad;
        const auto r = p.decode_section(bytes.data(), bytes.size());
        ASSERT_FALSE(r.ok());
        // Compares the whole error, so a failure at some other byte or under another type name is
        // noticed.
        EXPECT_EQ(r.error(), ContainerError::decode(site_failure(s, bad)));
      }
    }
  }
}

// Cases named by the format, with the type names the reader carries.
TEST(NetworkDescription, FailureTable) {
  // path alone does not pick a byte: an optional variant such as network.erb_output_activation has
  // a tag and, when present, a variant byte under the same path. kind tells them apart.
  struct Case {
    const char* preset;
    const char* path;
    const char* kind;
    std::uint8_t value;
    DecodeCause cause;
  };
  // The names are spelled out here or taken from the reader's constants, whereas the test above
  // takes them from the manifest. An error in the manifest's names would therefore show up here.
  const Case cases[] = {
      {"dfn-tiny", "network", "variant", 7,
       DecodeCause::unexpected_variant("ModelNetwork", 0, 6, 7)},
      {"dfn-tiny", "network.separable", "bool", 2, DecodeCause::invalid_boolean(2)},
      {"dfn-tiny", "network.upsample_conv", "variant", 2,
       DecodeCause::unexpected_variant("UpsampleConv", 0, 1, 2)},
      {"dfn-tiny", "network.vad_decoder", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionVadDecoderParams, 0, 1, 2)},
      {"dfn-tiny", "network.film_fusion", "tag", 2,
       DecodeCause::unexpected_variant(kOptionFilmFusionParams, 0, 1, 2)},
      {"dfn-tiny", "network.vad", "tag", 3,
       DecodeCause::unexpected_variant(layers::kOptionDfnVadConfig, 0, 1, 3)},
      {"dfn-tiny", "network.speaker_fusion", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionSpeakerFusionConfig, 0, 1, 2)},
      {"dfn-tiny", "network.encoder.gru.linear_out", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionGroupedLinearParams, 0, 1, 2)},
      {"dfn-tiny", "network.encoder.erb_conv0.pointwise", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionConv2dParams, 0, 1, 2)},
      {"dfn-tiny", "network.encoder.erb_conv0.norm", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionBatchNorm2dParams, 0, 1, 2)},
      {"dfn-tiny", "network.encoder.erb_conv0.conv.bias", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionTensor, 0, 1, 2)},
      {"dfn-tiny", "network.encoder.df_embedding.groups[1]", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionLinearParams, 0, 1, 2)},
      {"dfn-tiny", "network.encoder.gru.gru.layers[3]", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionGruLayerParams, 0, 1, 2)},
      {"dfn-tiny", "network.erb_output_activation", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionActivation, 0, 1, 2)},
      {"dfn-tiny-full", "network.erb_output_activation", "variant", 7,
       DecodeCause::unexpected_variant("Activation", 0, 6, 7)},
      {"dfn-tiny-full", "network.speaker_fusion.hidden_size", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionU64, 0, 1, 2)},
      {"dfn-tiny-full", "network.vad_decoder.extra_convs[3]", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionConv2dNormActParams, 0, 1, 2)},
      {"fast-enhancer-tiny", "network.activation", "variant", 7,
       DecodeCause::unexpected_variant("Activation", 0, 6, 7)},
      {"fast-enhancer-tiny", "network.rnn_former.blocks[0]", "tag", 2,
       DecodeCause::unexpected_variant(kOptionRnnFormerBlockParams, 0, 1, 2)},
      {"fast-enhancer-tiny", "network.decoder.layers[5]", "tag", 2,
       DecodeCause::unexpected_variant(kOptionDecoderLayerParams, 0, 1, 2)},
      {"fast-enhancer-tiny", "network.encoder.layers[7]", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionConv2dNormActParams, 0, 1, 2)},
      {"observability-unet-tiny", "network.stages[2]", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionUnetEncoderStageParams, 0, 1, 2)},
      {"observability-unet-tiny", "network.head1_config.hidden_sizes[1]", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionU64, 0, 1, 2)},
      {"audio-insight-crnn-tiny", "network.head2_config.output_activation", "variant", 9,
       DecodeCause::unexpected_variant("Activation", 0, 6, 9)},
      {"audio-insight-crnn-tiny", "network.head1.norm_weight", "tag", 2,
       DecodeCause::unexpected_variant(layers::kOptionTensor, 0, 1, 2)},
      {"titanet-shared", "network.blocks[0]", "tag", 2,
       DecodeCause::unexpected_variant(kOptionJasperBlockParams, 0, 1, 2)},
      {"titanet-shared", "network.blocks[1].conv_blocks[1]", "tag", 2,
       DecodeCause::unexpected_variant(kOptionJasperConvBlockParams, 0, 1, 2)},
      {"titanet-shared", "network.blocks[0].residual", "tag", 2,
       DecodeCause::unexpected_variant(kOptionJasperResidualParams, 0, 1, 2)},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.preset);
  load_presets(names);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + c.path);
    const Preset* p = &preset(c.preset);
    const Preset::Site* site = nullptr;
    for (const auto& s : p->sites) {
      // Does not stop at the first hit, so if several sites matched, the last one would be used.
      if (s.path == c.path && s.kind == c.kind) site = &s;
    }
    // Stops a row whose path is not in the preset before site is dereferenced.
    ASSERT_NE(site, nullptr) << "no such byte in the preset";
    auto bytes = p->section_copy();
    bytes[site->offset] = c.value;
    const auto r = p->decode_section(bytes.data(), bytes.size());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ContainerError::decode(c.cause));
  }
}

TEST(NetworkDescription, TransposedUpsamplingAndPresentOptionalsDecode) {
  // Transposed upsampling is refused by the network builder, not by the reader.
  const Preset& p = preset("dfn-tiny");
  for (const auto& s : p.sites) {
    if (s.path != "network.upsample_conv") continue;
    auto bytes = p.section_copy();
    // 1 is the other valid value of this byte. It keeps the section's length, so every field after
    // it still decodes from the same place.
    bytes[s.offset] = 1;
    const auto r = p.decode_section(bytes.data(), bytes.size());
    ASSERT_TRUE(r.ok());
    ASSERT_NE(r.value().network.dfn(), nullptr);
    EXPECT_EQ(r.value().network.dfn()->upsample_conv, UpsampleConv::Transposed);
    // One such byte is enough; the failure below is reached only if the loop found none.
    return;
  }
  FAIL() << "no upsample_conv byte";
}

TEST(NetworkDescription, EveryPrefixOfTheMetadataSectionIsATruncation) {
  const std::vector<std::string> names = {"dfn-tiny-full",           "dfn-vad-tiny",
                                          "fast-enhancer-tiny",      "audio-insight-crnn-tiny",
                                          "observability-unet-tiny", "dfn-tiny-long-forms"};
  load_presets(names);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const Preset& p = preset(name);
    ASSERT_GT(p.metadata_length, 100u);
    const auto bytes = p.section_copy();
    // The full section has to decode first; otherwise the failures of its prefixes would prove
    // nothing about length.
    ASSERT_TRUE(p.decode_section(bytes.data(), bytes.size()).ok());
    // Runs from the empty prefix up to one byte short of the full section. The bytes kept are all
    // valid, so running out of input is the only cause a prefix may fail with.
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      // An exact-size heap copy, so reading past the prefix is caught by the sanitizers.
      const std::vector<std::uint8_t> prefix(bytes.begin(),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(k));
      const auto r = p.decode_section(prefix.data(), prefix.size());
      ASSERT_FALSE(r.ok()) << "prefix " << k;
      ASSERT_EQ(r.error().cause.kind, DecodeCauseKind::UnexpectedEnd) << "prefix " << k;
      // A truncation reports how many bytes the failed read lacked, which cannot be zero.
      ASSERT_GT(r.error().cause.value, 0u) << "prefix " << k;
    }
  }
}

TEST(NetworkDescription, DescriptionCutInsideTheLastMatrixFails) {
  // Cutting the section inside the ERB mask matrix (the description's last field) is a
  // truncation; what was decoded before it is released (the sanitizer tree checks for leaks).
  const Preset& p = preset("dfn-tiny");
  const auto bytes = p.section_copy();
  // The last checked byte is the conditioner's tag; the mask matrix's record follows it.
  std::size_t last_tag = 0;
  // Takes the largest offset instead of the last entry, so the order of the manifest's list does
  // not matter.
  for (const auto& s : p.sites) last_tag = std::max<std::size_t>(last_tag, s.offset);
  ASSERT_GT(last_tag, 0u);
  // Keeps the tag at index last_tag and the two bytes after it, so the cut falls within the record
  // that follows.
  const std::vector<std::uint8_t> prefix(bytes.begin(),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(last_tag + 3));
  const auto r = p.decode_section(prefix.data(), prefix.size());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().cause.kind, DecodeCauseKind::UnexpectedEnd);
  EXPECT_GT(r.error().cause.value, 0u);
}

}  // namespace
}  // namespace qormodel::network
